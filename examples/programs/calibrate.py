"""Calibrates a bank of sensors, as a user would write it: `redadara()` at
the top, and nothing else about where the work runs."""

import logging
import os

import numpy as np

from calibration import fit_gains  # the program's own module
from ostrel.redadara import redadara

logging.basicConfig(level=logging.INFO, format="  log: %(message)s")
monitor = redadara()

rng = np.random.default_rng(7)
reference = np.sin(np.linspace(0, 6, 400))
readings = np.stack([g * reference + o + rng.normal(0, 0.01, 400)
                     for g, o in [(1.5, 0.1), (0.8, -0.2), (2.0, 0.0)]])
gains, history = np.zeros((3, 2)), []

worker = fit_gains(readings, reference, gains, history)
print("  ran in", "the service's worker" if worker != os.getpid() else "this process")
print("  gains came back in place:", (np.round(gains, 2) + 0.0).tolist())
print("  history came back in place:", history)
print("  run options sent:", monitor._lumbra.run_options)
