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
}

# Public names specified to have no docstring.
WITHOUT_DOCSTRING = {"ostrel._pacing.DepthController"}


def program(module_name):
    return HERE / "typed_programs" / MODULES[module_name]


def stub_path(module_name):
    """The stub installed next to the built module."""
    module = importlib.import_module(module_name)
    return Path(module.__file__).parent / (module_name.rpartition(".")[2] + ".pyi")


def stub_tree(module_name):
    return ast.parse(stub_path(module_name).read_text(encoding="utf-8"))


def runtime_public_names(module):
    """The module's own public names: not the standard modules and typing
    names it imports for its own use."""
    return {name for name, value in vars(module).items()
            if not name.startswith("_")
            and not isinstance(value, types.ModuleType)
            and getattr(typing, name, None) is not value}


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
