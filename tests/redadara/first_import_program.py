"""A program that records the regular expressions standard modules compile
as it imports them for the first time, the way a benchmark that times
their compilation collects them: `re.compile` is patched around the
imports. With WITH_LINE set it has the redadara line after its imports
(the default policy), and must print the same."""

import os
import re
import sys

if os.environ.get("WITH_LINE"):
    import ostrel.redadara as r

    r.redadara(verbose=False)

MODULES = ["textwrap", "string", "json", "tomllib"]


class Recorder:
    def __init__(self):
        self.patterns = {}

    def first_import(self, name):
        """Imports `name` with every `re.compile` call recorded under it."""
        real = re.compile
        seen = self.patterns[name] = []

        def recording(pattern, flags=0):
            seen.append(pattern)
            return real(pattern, flags)

        re.compile = recording
        try:
            __import__(name)
        finally:
            re.compile = real


def main():
    loaded = [name for name in MODULES if name in sys.modules]
    recorder = Recorder()
    for name in MODULES:
        recorder.first_import(name)
    print("loaded before:", loaded)
    for name in MODULES:
        print(name, len(recorder.patterns[name]), sorted(map(repr, recorder.patterns[name])))


if __name__ == "__main__":
    main()
