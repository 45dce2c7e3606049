"""The modules whose public surface is documented, one row each: every
public name has a docstring, the installed stub matches the built objects,
a typed program in typed_programs/ uses every public name under
`mypy --strict`, and README.md has a runnable example (an HTML comment
`<!-- example: <module> -->` before a ```python block)."""

import ast
import importlib
import types
import typing
from pathlib import Path

HERE = Path(__file__).resolve().parent

# module -> the typed program that uses it
MODULES = {
    "ostrel._pacing": "uses_pacing.py",
    "ostrel.serve": "uses_serve.py",
    "ostrel.pool": "uses_pool.py",
    "ostrel.redadara": "uses_redadara.py",
    "ostrel.stowage": "uses_stowage.py",
}

# Python modules of the package, annotated inline instead of stubbed: each
# has docstrings and a typed program that `mypy --strict` checks.
ANNOTATED = {
    "ostrel.client": "uses_client.py",
}

# Names specified to have no docstring.
WITHOUT_DOCSTRING = {
    "ostrel._pacing.DepthController",
    "ostrel.redadara._StateSyncError",
    "ostrel.redadara._SubmitError",
    "ostrel.redadara._RedadaraCallable",
    "ostrel.redadara._RedadaraMethod",
    "ostrel.redadara._BoundRedadara",
}


def program(module_name):
    return HERE / "typed_programs" / (MODULES | ANNOTATED)[module_name]


def stub_path(module_name):
    """The stub installed next to the built module."""
    module = importlib.import_module(module_name)
    return Path(module.__file__).parent / (module_name.rpartition(".")[2] + ".pyi")


def stub_tree(module_name):
    return ast.parse(stub_path(module_name).read_text(encoding="utf-8"))


def runtime_public_names(module):
    """The module's own public names: not the standard modules, typing names
    and classes (such as `pathlib.Path`) it imports for its own use. Read
    through `dir()` and `getattr`, which see the names a module binds at
    first read (its `__getattr__`) as well."""
    return {name for name, value in ((name, getattr(module, name)) for name in dir(module))
            if not name.startswith("_")
            and not isinstance(value, types.ModuleType)
            and getattr(typing, name, None) is not value
            and not (isinstance(value, type) and value.__module__ != module.__name__)}


def is_protocol(node):
    """A stub class that is a structural type only (a `Protocol`): it has
    no object in the built module."""
    return any((base.id if isinstance(base, ast.Name) else getattr(base, "attr", None))
               == "Protocol" for base in node.bases)


def stub_public_names(tree):
    """Public names the stub defines at its top level (imports excluded)."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return {name for name in names if not name.startswith("_")}
