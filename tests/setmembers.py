SEED = [0]
class M:
    __slots__ = ("v",)
    def __init__(self, v): self.v = v
    def __hash__(self): return hash((SEED[0], self.v))
    def __eq__(self, o): return isinstance(o, M) and o.v == self.v
    def __reduce__(self): return (M, (self.v,))
def make(n, trial):
    import random
    r = random.Random(trial)
    s = set()
    for i in range(n * 3):
        s.add(M(r.randrange(10 * n)))
        if len(s) > n:
            s.discard(next(iter(s)))
    return s
