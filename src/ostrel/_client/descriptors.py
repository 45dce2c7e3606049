"""The descriptors of the pipes and channels that the client's child
processes (its worker, the local service) are given."""

import fcntl
import os


def _above_standard(fds):
    """Moves each descriptor of the list `fds` that is one of the standard
    three above them, in place, close on exec. A program that closed a
    standard stream has that number free: a child's standard stream set up
    from it could land on another of the child's descriptors, and what the
    program still writes to that stream would reach the client's pipe."""
    for index, fd in enumerate(fds):
        if fd <= 2:
            fds[index] = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            os.close(fd)
