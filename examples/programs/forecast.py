"""A small analysis program, as a user would write it: `redadara()` near
the top, the heavy functions defined below it."""

import numpy as np

from ostrel.redadara import redadara

monitor = redadara(verbose=False)


def train_model(samples):
    weights = np.zeros(samples.shape[1])
    for _ in range(50):
        weights -= 0.1 * samples.T @ (samples @ weights - 1.0) / len(samples)
    return weights


def simulate(steps):
    level = 0.0
    for step in range(steps):
        level = 0.9 * level + step % 7
    return level


class Forecaster:
    def fit(self, series):
        return float(np.mean(series))

    def describe(self):
        return "moving average"


def summary(values):
    return ", ".join(f"{v:.2f}" for v in values)


data = np.random.default_rng(0).normal(size=(200, 4))
forecaster = Forecaster()
results = [train_model(data).sum(), simulate(1000), forecaster.fit(data[:, 0])]
print("  program results:", summary(results), "|", forecaster.describe())
