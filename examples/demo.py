"""The demo: each capability of ostrel in turn, on local stand-ins."""

import file_carriers
import pacing_link
import pool_session
import redadara_offload
import redadara_program
import safety_chain
import serve_session
import stowage_session
import survey_offload


def main():
    survey_offload.main()
    print()
    redadara_program.main()
    print()
    redadara_offload.main()
    print()
    safety_chain.main()
    print()
    pacing_link.main()
    print()
    pool_session.main()
    print()
    serve_session.main()
    print()
    stowage_session.main()
    print()
    file_carriers.main()


if __name__ == "__main__":
    main()
