"""Reads of the module's namespace as a whole (globals(), the module object,
eval and exec, a frame's globals): the callee walk finds them, and not the
functions that only look alike."""

import sys

import pytest


NAMESPACE_READS = '''
import importlib
import sys
import __main__ as main_module

THIS = sys.modules[__name__]
NAMESPACE = globals
MODULES = sys.modules

def stage_one(x):
    return x

def by_globals(name):
    return globals().get(name)

def by_membership(name):
    return name in globals()

def by_module(name):
    return getattr(sys.modules[__name__], name, None)

def by_main(name):
    return getattr(sys.modules["__main__"], name, None)

def by_modules_get(name):
    return sys.modules.get(__name__)

def by_held_module(name):
    return getattr(THIS, name)

def by_main_import(name):
    return getattr(main_module, name, None)

def by_import_module(name):
    return importlib.import_module(__name__)

def by_dunder_import(name):
    return __import__("__main__")

def by_alias(name):
    return NAMESPACE()[name]

def by_held_table(name):
    return MODULES[__name__]

def by_eval(name):
    return eval(name)

def by_exec(name):
    exec(f"found = {name}")

def by_exec_none(name, box):
    exec(f"found = {name}", None, box)

def by_function_globals(name):
    return stage_one.__globals__[name]

def by_frame(name):
    return sys._getframe().f_globals[name]

def by_import_inside(name):
    import __main__
    return getattr(__main__, name)

def by_helper(name):
    return by_globals(name)

def own_vars(x, factor=2):
    return sorted(vars())

def eval_with_namespace(expression, x):
    return eval(expression, {"x": x})

def exec_with_namespace(code):
    box = {}
    exec(code, box)
    return box

def local_globals(values):
    globals = {"n": len(values)}
    return globals["n"]

def reads_other_module(name):
    return getattr(importlib, name, None)

def shadowed_eval(name):
    eval = len
    return eval(name)
'''


READS_THE_NAMESPACE = [
    "by_globals", "by_membership", "by_module", "by_main", "by_modules_get", "by_held_module",
    "by_main_import", "by_import_module", "by_dunder_import", "by_alias", "by_held_table",
    "by_eval", "by_exec", "by_exec_none", "by_function_globals", "by_frame", "by_import_inside",
    "by_helper",
]


LOOKS_ALIKE = ["own_vars", "eval_with_namespace", "exec_with_namespace", "local_globals",
               "reads_other_module", "shadowed_eval"]


@pytest.fixture(scope="module")
def namespace_reads(tmp_path_factory):
    import importlib.util
    path = tmp_path_factory.mktemp("namespace") / "namespace_reads_fixture.py"
    path.write_text(NAMESPACE_READS)
    spec = importlib.util.spec_from_file_location("namespace_reads_fixture", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # as an imported module is: sys.modules[__name__]
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


@pytest.mark.parametrize("name", READS_THE_NAMESPACE + LOOKS_ALIKE)
def test_walk_finds_reads_of_the_module_namespace(monitor, namespace_reads, name):
    assert monitor._transitive_full(getattr(namespace_reads, name)) is (name in READS_THE_NAMESPACE)
