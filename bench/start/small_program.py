"""A small program: a few functions and a class, a moment of work, one
line of output. The line (`redadara(policy=...)` after the imports) is on
when START_POLICY names a policy."""

import os
import sys

if os.environ.get("START_POLICY"):
    import ostrel.redadara as r

    r.redadara(policy=os.environ["START_POLICY"])


class Tally:
    def __init__(self):
        self.counts = {}

    def add(self, word):
        self.counts[word] = self.counts.get(word, 0) + 1

    def top(self, n):
        return sorted(self.counts.items(), key=lambda item: (-item[1], item[0]))[:n]


def words(text):
    return [word.strip(".,").lower() for word in text.split()]


def summarise(text):
    tally = Tally()
    for word in words(text):
        tally.add(word)
    return tally.top(3)


if __name__ == "__main__":
    print(summarise(__doc__), file=sys.stdout)
