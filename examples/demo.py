"""The demo: each capability of ostrel in turn, on local stand-ins."""

import pacing_link


def main():
    pacing_link.main()


if __name__ == "__main__":
    main()
