"""A board game's tree search: four-in-a-row on a 7 by 6 board, searched
with negamax and alpha-beta pruning to a fixed depth, moves tried from the
centre out, a table of positions already searched, and a heuristic that
scores every window of four cells at the leaves. From a few openings it
prints the best move, its score and the nodes searched, then plays one
game of the search against itself.

The board answers through small methods (`board.can_play(col)`,
`board.play(col)`, `board.undo()`, `board.cell(row, col)`,
`board.window_score(...)`): 4.5 million calls of its own methods and
functions in about 0.6 s plain, some 7 million a second (counted once with
a profile hook, `bench_class_heavy.py --count`)."""

import os

if os.environ.get("CLASS_HEAVY_POLICY"):
    import ostrel.redadara as r

    r.redadara(policy=os.environ["CLASS_HEAVY_POLICY"])

WIDTH, HEIGHT = 7, 6
EMPTY = 0
WIN = 1_000_000
ORDER = (3, 2, 4, 1, 5, 0, 6)
DIRECTIONS = ((0, 1), (1, 0), (1, 1), (1, -1))


class Board:
    def __init__(self):
        self.cells = [[EMPTY] * WIDTH for _ in range(HEIGHT)]
        self.heights = [0] * WIDTH
        self.history = []
        self.hash = 0

    def to_move(self):
        return 1 if len(self.history) % 2 == 0 else 2

    def cell(self, row, col):
        return self.cells[row][col]

    def inside(self, row, col):
        return 0 <= row < HEIGHT and 0 <= col < WIDTH

    def can_play(self, col):
        return self.heights[col] < HEIGHT

    def full(self):
        return len(self.history) == WIDTH * HEIGHT

    def play(self, col):
        row = self.heights[col]
        player = self.to_move()
        self.cells[row][col] = player
        self.heights[col] = row + 1
        self.history.append(col)
        self.hash ^= zobrist(row, col, player)
        return row

    def undo(self):
        col = self.history.pop()
        row = self.heights[col] - 1
        self.hash ^= zobrist(row, col, self.cells[row][col])
        self.cells[row][col] = EMPTY
        self.heights[col] = row

    def run_length(self, row, col, d_row, d_col, player):
        count = 0
        row, col = row + d_row, col + d_col
        while self.inside(row, col) and self.cell(row, col) == player:
            count += 1
            row, col = row + d_row, col + d_col
        return count

    def wins_at(self, row, col):
        player = self.cell(row, col)
        for d_row, d_col in DIRECTIONS:
            line = 1 + self.run_length(row, col, d_row, d_col, player)
            line += self.run_length(row, col, -d_row, -d_col, player)
            if line >= 4:
                return True
        return False

    def window_score(self, window, player):
        mine = theirs = 0
        for row, col in window:
            owner = self.cell(row, col)
            if owner == player:
                mine += 1
            elif owner != EMPTY:
                theirs += 1
        if mine and theirs:
            return 0
        return WEIGHTS[mine] - WEIGHTS[theirs]

    def evaluate(self, player):
        score = 0
        for window in WINDOWS:
            score += self.window_score(window, player)
        return score


WEIGHTS = (0, 1, 8, 64, 0)
# The four cells of every line of four on the board.
WINDOWS = [
    tuple((row + step * d_row, col + step * d_col) for step in range(4))
    for row in range(HEIGHT)
    for col in range(WIDTH)
    for d_row, d_col in DIRECTIONS
    if 0 <= row + 3 * d_row < HEIGHT and 0 <= col + 3 * d_col < WIDTH
]
KEYS = [[[(row * 7919 + col * 104729 + player * 1299709) ** 3 % (1 << 61)
          for player in range(3)] for col in range(WIDTH)] for row in range(HEIGHT)]


def zobrist(row, col, player):
    return KEYS[row][col][player]


class Table:
    """Scores of positions searched, each with the depth it was searched to."""

    def __init__(self):
        self.entries = {}
        self.hits = 0

    def lookup(self, key, depth):
        entry = self.entries.get(key)
        if entry is not None and entry[0] >= depth:
            self.hits += 1
            return entry[1]
        return None

    def store(self, key, depth, score):
        self.entries[key] = (depth, score)


class Search:
    def __init__(self, board, depth):
        self.board = board
        self.depth = depth
        self.nodes = 0
        self.table = Table()

    def moves(self):
        return [col for col in ORDER if self.board.can_play(col)]

    def negamax(self, depth, alpha, beta):
        self.nodes += 1
        board = self.board
        if depth == 0 or board.full():
            return board.evaluate(board.to_move())
        key = (board.hash, depth, alpha, beta)
        known = self.table.lookup(key, depth)
        if known is not None:
            return known
        best = -WIN * 10
        for col in self.moves():
            row = board.play(col)
            if board.wins_at(row, col):
                score = WIN + depth
            else:
                score = -self.negamax(depth - 1, -beta, -alpha)
            board.undo()
            if score > best:
                best = score
            if best > alpha:
                alpha = best
            if alpha >= beta:
                break
        self.table.store(key, depth, best)
        return best

    def best_move(self):
        best_col, best_score = None, -WIN * 10
        for col in self.moves():
            row = self.board.play(col)
            if self.board.wins_at(row, col):
                score = WIN + self.depth
            else:
                score = -self.negamax(self.depth - 1, -WIN * 10, -best_score)
            self.board.undo()
            if score > best_score:
                best_col, best_score = col, score
        return best_col, best_score


def position(moves):
    board = Board()
    for col in moves:
        board.play(col)
    return board


def self_play(depth, limit):
    board = Board()
    while not board.full() and len(board.history) < limit:
        col, _ = Search(board, depth).best_move()
        row = board.play(col)
        if board.wins_at(row, col):
            return "".join(map(str, board.history)), board.to_move() % 2 + 1
    return "".join(map(str, board.history)), 0


def main():
    for opening in ([], [3, 3], [2, 4], [3, 2, 4], [0, 6, 1, 5, 3]):
        search = Search(position(opening), 5)
        col, score = search.best_move()
        print(f"opening {opening}: move={col} score={score} nodes={search.nodes} "
              f"table={search.table.hits}")
    moves, winner = self_play(4, 30)
    print(f"self-play: {moves} winner={winner}")


if __name__ == "__main__":
    main()
