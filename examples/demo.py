"""The demo: each capability of ostrel in turn, on local stand-ins."""

import pacing_link
import pool_session
import redadara_offload
import redadara_program
import serve_session


def main():
    redadara_program.main()
    print()
    redadara_offload.main()
    print()
    pacing_link.main()
    print()
    pool_session.main()
    print()
    serve_session.main()


if __name__ == "__main__":
    main()
