"""The pip requirements of the installed third-party distributions that a
function uses, which the service installs for its run."""

import ast
import importlib.metadata
import sys
import textwrap
import types
from typing import Any

# Top-level modules that never need installing on the remote side.
_PROVIDED = frozenset({"ostrel", "cloudpickle"})


class _LocalPackages:
    """The requirements of functions, looked up once per function and per
    top-level module."""

    def __init__(self) -> None:
        # top-level module -> its distributions' "name==version"
        self._requirements: dict[str, Any] | None = None
        self._detected: dict[Any, list[str]] = {}  # (code object, source) -> requirements

    def detect(self, func, src):
        """Pip requirements ("name==version") of the installed third-party
        distributions that the function imports in its source or names among
        its globals; an empty list when there are none."""
        code = getattr(func, "__code__", None)
        key = (code, src) if code is not None else None
        if key in self._detected:
            return list(self._detected[key])
        roots = set()
        try:
            tree = ast.parse(textwrap.dedent(src or ""))
        except SyntaxError:
            tree = None
        for node in ast.walk(tree) if tree is not None else ():
            if isinstance(node, ast.Import):
                roots.update(alias.name.partition(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                roots.add(node.module.partition(".")[0])
        namespace = getattr(func, "__globals__", None) or {}
        for global_name in getattr(code, "co_names", ()):
            value = namespace.get(global_name)
            if isinstance(value, types.ModuleType):
                roots.add(value.__name__.partition(".")[0])
        found = set()
        for root in roots - _PROVIDED:
            if root not in sys.stdlib_module_names:
                found.update(self._requirements_of(root))
        if key is not None:
            self._detected[key] = sorted(found)
        return sorted(found)

    def _requirements_of(self, root):
        """The "name==version" of each installed distribution that provides
        the top-level module `root`, looked up once per client."""
        if self._requirements is None:
            self._requirements = {}
        if root not in self._requirements:
            found = []
            for name in _distributions_providing(root):
                try:
                    found.append(f"{name}=={importlib.metadata.version(name)}")
                except importlib.metadata.PackageNotFoundError:
                    pass
            self._requirements[root] = found
        return self._requirements[root]


def _distributions_providing(root):
    """The names of the installed distributions that provide the top-level
    module `root`, in the order and by the rule of
    `importlib.metadata.packages_distributions()`: the names a distribution
    declares in top_level.txt, else those of the files it installed that
    exist. Asked for one name, it reads each file list but looks on disk
    only for the files that could bear that name, where the full table
    looks for every installed file (a good part of a second)."""
    if "." in root:  # never an inferred name
        return [dist.metadata["Name"] for dist in importlib.metadata.distributions()
                if root in (dist.read_text("top_level.txt") or "").split()]
    names = []
    for dist in importlib.metadata.distributions():
        declared = (dist.read_text("top_level.txt") or "").split()
        if declared:
            provides = root in declared
        else:
            provides = any(_top_level_name(path) == root and path.locate().exists()
                           for path in _installed_paths(dist, root))
        if provides:
            names.append(dist.metadata["Name"])
    return names


def _installed_paths(dist, root):
    """The paths in `dist`'s RECORD whose text holds `root` (a top-level
    name of a path is part of its text), without looking on disk; all of
    `dist.files` where it has no RECORD."""
    record = dist.read_text("RECORD")
    if not record:
        return dist.files or ()
    import csv
    paths = []
    for row in csv.reader(record.splitlines()):
        if row and root in row[0]:
            path = importlib.metadata.PackagePath(row[0])
            path.dist = dist
            paths.append(path)
    return paths


def _top_level_name(path):
    """The top-level module name a file of a distribution stands for, as
    importlib.metadata infers it."""
    import inspect
    top, *rest = path.parts
    return top if rest else (inspect.getmodulename(path) or str(path))
