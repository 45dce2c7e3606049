"""A finite-domain constraint solver: variables with value domains, binary
constraints, backtracking search that picks the variable with the fewest
values left and prunes its neighbours' domains after each assignment
(forward checking), with a trail that puts pruned values back. It counts
every placement of eight and nine queens, solves sudoku grids made from a
shuffled pattern, and colours a generated graph.

Every step is a small method call (`var.size()`, `constraint.other(var)`,
`constraint.consistent(...)`, `trail.remove(...)`): 6.2 million calls of
its own methods and functions in about 0.55 s plain, some 11 million a
second (counted once with a profile hook, `bench_class_heavy.py --count`)."""

import os

if os.environ.get("CLASS_HEAVY_POLICY"):
    import ostrel.redadara as r

    r.redadara(policy=os.environ["CLASS_HEAVY_POLICY"])


class Lcg:
    """A small linear congruential generator, so that the problems are the
    same on every run and every interpreter."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return self.state

    def below(self, n):
        return self.next() % n

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]
        return items


class Variable:
    __slots__ = ("index", "name", "domain", "value", "constraints")

    def __init__(self, index, name, values):
        self.index = index
        self.name = name
        self.domain = set(values)
        self.value = None
        self.constraints = []

    def is_bound(self):
        return self.value is not None

    def size(self):
        return len(self.domain)

    def candidates(self):
        return sorted(self.domain)

    def degree(self):
        return len(self.constraints)


class Constraint:
    """A relation between two variables, tested value against value."""

    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left = left
        self.right = right

    def other(self, var):
        return self.right if var is self.left else self.left

    def compatible(self, a, b):
        raise NotImplementedError

    def consistent(self, var, value, other_value):
        if var is self.left:
            return self.compatible(value, other_value)
        return self.compatible(other_value, value)


class Different(Constraint):
    __slots__ = ()

    def compatible(self, a, b):
        return a != b


class QueensApart(Constraint):
    """Two queens in columns `gap` apart: not on one row or diagonal."""

    __slots__ = ("gap",)

    def __init__(self, left, right, gap):
        super().__init__(left, right)
        self.gap = gap

    def compatible(self, a, b):
        return a != b and abs(a - b) != self.gap


class Trail:
    """The values pruned since the search began, to put back on backtrack."""

    def __init__(self):
        self.removed = []

    def mark(self):
        return len(self.removed)

    def remove(self, var, value):
        var.domain.discard(value)
        self.removed.append((var, value))

    def undo_to(self, mark):
        removed = self.removed
        while len(removed) > mark:
            var, value = removed.pop()
            var.domain.add(value)


class Problem:
    def __init__(self, name):
        self.name = name
        self.variables = []

    def variable(self, name, values):
        var = Variable(len(self.variables), name, values)
        self.variables.append(var)
        return var

    def constrain(self, constraint):
        constraint.left.constraints.append(constraint)
        constraint.right.constraints.append(constraint)

    def fix(self, var, value):
        var.domain = {value}


class Solver:
    def __init__(self, problem, limit):
        self.problem = problem
        self.limit = limit
        self.trail = Trail()
        self.nodes = 0
        self.solutions = 0
        self.digest = 0

    def choose(self):
        best = None
        for var in self.problem.variables:
            if var.is_bound():
                continue
            if best is None or self.better(var, best):
                best = var
        return best

    def better(self, var, best):
        size, best_size = var.size(), best.size()
        if size != best_size:
            return size < best_size
        return var.degree() > best.degree()

    def forward_check(self, var, value):
        trail = self.trail
        for constraint in var.constraints:
            other = constraint.other(var)
            if other.is_bound():
                continue
            for candidate in other.candidates():
                if not constraint.consistent(var, value, candidate):
                    trail.remove(other, candidate)
            if other.size() == 0:
                return False
        return True

    def search(self):
        var = self.choose()
        if var is None:
            self.record()
            return self.solutions >= self.limit
        for value in var.candidates():
            self.nodes += 1
            mark = self.trail.mark()
            var.value = value
            if self.forward_check(var, value) and self.search():
                return True
            var.value = None
            self.trail.undo_to(mark)
        return False

    def record(self):
        self.solutions += 1
        digest = 0
        for var in self.problem.variables:
            digest = (digest * 31 + var.value) % 1000000007
        self.digest = (self.digest + digest) % 1000000007

    def run(self):
        self.search()
        return self.solutions, self.nodes, self.digest


def queens(n):
    problem = Problem(f"queens-{n}")
    columns = [problem.variable(f"q{i}", range(n)) for i in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            problem.constrain(QueensApart(columns[i], columns[j], j - i))
    return problem


def sudoku_grid(rng):
    """A full grid from the classic shifted pattern, its rows, columns and
    digits shuffled within the rules."""
    bands = rng.shuffle([0, 1, 2])
    rows = [b * 3 + r for b in bands for r in rng.shuffle([0, 1, 2])]
    stacks = rng.shuffle([0, 1, 2])
    cols = [s * 3 + c for s in stacks for c in rng.shuffle([0, 1, 2])]
    digits = rng.shuffle(list(range(1, 10)))
    return [[digits[(3 * (r % 3) + r // 3 + c) % 9] for c in cols] for r in rows]


def sudoku(rng, givens):
    grid = sudoku_grid(rng)
    problem = Problem("sudoku")
    cells = [[problem.variable(f"r{r}c{c}", range(1, 10)) for c in range(9)] for r in range(9)]
    shown = rng.shuffle([(r, c) for r in range(9) for c in range(9)])[:givens]
    for r, c in shown:
        problem.fix(cells[r][c], grid[r][c])
    for r in range(9):
        for c in range(9):
            for r2 in range(9):
                for c2 in range(9):
                    if (r2, c2) <= (r, c):
                        continue
                    if r == r2 or c == c2 or (r // 3 == r2 // 3 and c // 3 == c2 // 3):
                        problem.constrain(Different(cells[r][c], cells[r2][c2]))
    return problem


def colouring(rng, nodes, edges, colours):
    problem = Problem("colouring")
    vertices = [problem.variable(f"v{i}", range(colours)) for i in range(nodes)]
    seen = set()
    while len(seen) < edges:
        a, b = rng.below(nodes), rng.below(nodes)
        if a != b and (min(a, b), max(a, b)) not in seen:
            seen.add((min(a, b), max(a, b)))
            problem.constrain(Different(vertices[a], vertices[b]))
    return problem


def main():
    rng = Lcg(20240611)
    runs = [(f"queens-{n}", queens(n), 10**9) for n in (8, 9, 10)]
    runs.append(("queens-11", queens(11), 600))
    for i in range(12):
        runs.append((f"sudoku-{i}", sudoku(rng, 24), 3))
    runs.append(("colouring", colouring(rng, 60, 150, 4), 40))
    for label, problem, limit in runs:
        solutions, nodes, digest = Solver(problem, limit).run()
        print(f"{label}: solutions={solutions} nodes={nodes} digest={digest}")


if __name__ == "__main__":
    main()
