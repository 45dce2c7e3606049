"""ostrel: send a Python program's heavy function calls to a remote compute service."""

__version__ = "0.1.0"
