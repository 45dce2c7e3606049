"""The calibration program's own module, next to it. The service's worker
cannot import it: its functions travel by value."""

import os

import numpy as np


def smooth(series, width=3):
    kernel = np.ones(width) / width
    return np.convolve(series, kernel, mode="same")


def fit_gains(readings, reference, gains, history):
    """Least-squares gain and offset per sensor, written into `gains`;
    the pass's mean residual is appended to `history`."""
    design = np.column_stack([smooth(reference), np.ones_like(reference)])
    residuals = []
    for sensor in range(readings.shape[0]):
        solution, residual, *_ = np.linalg.lstsq(design, readings[sensor], rcond=None)
        gains[sensor] = solution
        residuals.append(float(residual[0]) if len(residual) else 0.0)
    history.append(round(float(np.mean(residuals)), 6))
    return os.getpid()
