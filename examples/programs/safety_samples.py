"""Functions a program might have, one for each refusal of the offload
safety chain, and one that passes every check."""

import threading

import numpy as np


def smooth(series, window=5):
    kernel = np.ones(window) / window
    return np.convolve(series, kernel, mode="valid")


def batches(rows, size):
    for start in range(0, len(rows), size):
        yield rows[start:start + size]


def load_table(path):
    return np.loadtxt(path)


def save_result(values, path):
    np.save(path, values)


class Accumulator:
    def __init__(self):
        self.total = 0.0

    def add(self, values):
        self.total += float(values.sum())
        return self.total


def apply_model(model, values):
    return model(values)


def summarise(values):
    stats = np.percentile(values, [5, 50, 95])
    keep(stats)
    return stats


def keep(stats):
    np.savetxt("stats.txt", stats)


class Ledger:
    def __init__(self):
        self.weight = 2.0


def weigh(ledger, values):
    return ledger.weight * values


def make_counter():
    lock = threading.Lock()

    def count(values):
        with lock:
            return len(values)
    return count


count = make_counter()
