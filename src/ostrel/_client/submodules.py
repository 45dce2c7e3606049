"""cloudpickle's search for the submodules a function shipped by value
reaches, remembered between calls.

For every package module a function names (`np`), cloudpickle walks the
whole of `sys.modules` for the submodules loaded under it, each time it
pickles the function. A program with pandas, scikit-learn and matplotlib
loaded has some 1,500 modules: the walk is most of what pickling a small
call costs, and its answer changes only when modules come or go. So the
answer is kept per code object and packages, and used again while
`sys.modules` holds as many modules, the same one last, and each module of
the answer under its name.
"""

import sys
import types

import cloudpickle.cloudpickle as _cloudpickle  # type: ignore[import-untyped]  # ships no types

# Code objects whose answers are kept at most; the table starts afresh past it.
_KEPT = 4096

_search = _cloudpickle._find_imported_submodules
_answers: dict = {}


def _modules_stamp():
    """What changes when a module is added to or removed from sys.modules:
    their number and the last one added."""
    modules = sys.modules
    return len(modules), next(reversed(modules), None)


def _remembered_search(code, top_level_dependencies):
    packages = tuple(x for x in top_level_dependencies
                     if isinstance(x, types.ModuleType) and getattr(x, "__package__", None))
    if not packages:
        return []
    key = (code, tuple(map(id, packages)))
    stamp = _modules_stamp()
    known = _answers.get(key)
    if known is not None and known[0] == stamp:
        found = known[2]
        modules = sys.modules
        if all(modules.get(module.__name__) is module for module in found):
            return list(found)
    found = _search(code, packages)
    if len(_answers) >= _KEPT:
        _answers.clear()
    # The packages are held with their answer: the ids in the key stay theirs.
    _answers[key] = (stamp, packages, tuple(found))
    return found


def remember_submodule_searches():
    """Makes cloudpickle use the remembered search; its answers are the
    ones the walk gives."""
    if getattr(_cloudpickle, "_find_imported_submodules", None) is _search:
        _cloudpickle._find_imported_submodules = _remembered_search
