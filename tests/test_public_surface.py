"""What a user reads of the documented modules: docstrings through help(),
the installed type stubs against the built objects, and the stubs under
`mypy --strict`, and the whole package under `mypy` and `mypy.stubtest` as
CI runs them. The modules are listed in documented.py."""

import ast
import importlib
import inspect
import pydoc
import subprocess
import sys
from pathlib import Path

import pytest
from mypy import api as mypy_api

from documented import (ANNOTATED, MODULES, WITHOUT_DOCSTRING, is_protocol, program,
                        runtime_public_names, stub_path, stub_public_names, stub_tree)

Parameter = inspect.Parameter


def summary(doc):
    return inspect.cleandoc(doc).splitlines()[0]


def is_signed_function(value):
    """A function object of our own type that carries its signature (such
    as `redadara.redadara`): `inspect` counts it as no routine."""
    return callable(value) and isinstance(getattr(value, "__signature__", None), inspect.Signature)


def documented_objects(module):
    """(qualified name, object) of the module's public functions, classes
    and the public methods of its classes."""
    for name in sorted(runtime_public_names(module)):
        value = getattr(module, name)
        if not (inspect.isroutine(value) or inspect.isclass(value) or is_signed_function(value)):
            continue  # constants and type aliases carry no docstring of their own
        yield f"{module.__name__}.{name}", value
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if not member.startswith("_") and inspect.isroutine(attribute):
                    yield f"{module.__name__}.{name}.{member}", attribute


@pytest.mark.parametrize("module_name", [*MODULES, *ANNOTATED])
def test_help_shows_a_docstring_for_the_module_and_every_public_name(module_name):
    module = importlib.import_module(module_name)
    assert summary(module.__doc__) in pydoc.render_doc(module, renderer=pydoc.plaintext)
    objects = list(documented_objects(module))
    assert objects
    for qualified, obj in objects:
        if qualified in WITHOUT_DOCSTRING:
            assert obj.__doc__ is None, qualified
            continue
        assert obj.__doc__ and obj.__doc__.strip(), f"{qualified} has no docstring"
        shown = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        assert summary(obj.__doc__) in shown, qualified


@pytest.mark.parametrize("qualified", sorted(WITHOUT_DOCSTRING))
def test_names_specified_without_a_docstring_have_none(qualified):
    module_name, _, name = qualified.rpartition(".")
    assert getattr(importlib.import_module(module_name), name).__doc__ is None


# --- stubs against the built objects ---------------------------------------

ANY_DEFAULT = object()  # a stub default of `...`: some default, not spelt out


def stub_parameters(function):
    """(name, kind, default) of a stub function's parameters; a default is
    (type, value) so that 30 and 30.0 differ."""
    args = function.args
    out = []

    def add(node, kind, default=None):
        if default is None:
            value = Parameter.empty
        else:
            value = ast.literal_eval(default)
            value = ANY_DEFAULT if value is Ellipsis else (type(value), value)
        out.append((node.arg, kind, value))

    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    for i, (node, default) in enumerate(zip(positional, defaults)):
        add(node, Parameter.POSITIONAL_ONLY if i < len(args.posonlyargs)
            else Parameter.POSITIONAL_OR_KEYWORD, default)
    if args.vararg:
        add(args.vararg, Parameter.VAR_POSITIONAL)
    for node, default in zip(args.kwonlyargs, args.kw_defaults):
        add(node, Parameter.KEYWORD_ONLY, default)
    if args.kwarg:
        add(args.kwarg, Parameter.VAR_KEYWORD)
    return out


def runtime_parameters(signature):
    return [(p.name, p.kind, p.default if p.default is Parameter.empty
             else (type(p.default), p.default)) for p in signature.parameters.values()]


def differences(stub, built):
    """What differs, parameter by parameter, in words."""
    def shown(param):
        if param is None:
            return "nothing"
        name, kind, default = param
        text = f"{name} ({kind.description})"
        if default is ANY_DEFAULT:
            return text + " = ..."
        return text if default is Parameter.empty else f"{text} = {default[1]!r} ({default[0].__name__})"

    out = []
    for i in range(max(len(stub), len(built))):
        s = stub[i] if i < len(stub) else None
        b = built[i] if i < len(built) else None
        same = s is not None and b is not None and s[:2] == b[:2] and (
            s[2] == b[2] or s[2] is ANY_DEFAULT and b[2] is not Parameter.empty)
        if not same:
            out.append(f"parameter {i}: stub {shown(s)}, built {shown(b)}")
    return out


def signature_pairs(module, tree):
    """(label, stub parameters, built parameters) for every function, class
    and public method the stub declares; `self` is left out of methods."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            built = inspect.signature(getattr(module, node.name))
            yield node.name, stub_parameters(node), runtime_parameters(built)
        elif isinstance(node, ast.ClassDef) and not is_protocol(node):
            cls = getattr(module, node.name)
            for method in node.body:
                if not isinstance(method, ast.FunctionDef):
                    continue
                if method.name == "__init__":
                    built = runtime_parameters(inspect.signature(cls))
                elif not method.name.startswith("_"):
                    built = runtime_parameters(inspect.signature(getattr(cls, method.name)))[1:]
                else:
                    continue
                yield f"{node.name}.{method.name}", stub_parameters(method)[1:], built


@pytest.mark.parametrize("module_name", MODULES)
def test_the_stub_is_installed_and_declares_exactly_the_public_names(module_name):
    module = importlib.import_module(module_name)
    assert (stub_path(module_name).parent / "py.typed").is_file()
    tree = stub_tree(module_name)
    assert stub_public_names(tree) == runtime_public_names(module)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not is_protocol(node):
            methods = {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
            built = {name for name, value in vars(getattr(module, node.name)).items()
                     if not name.startswith("_") and inspect.isroutine(value)}
            assert built <= methods, f"{node.name}: {built - methods} missing from the stub"


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_signatures_match_the_built_objects(module_name):
    module = importlib.import_module(module_name)
    pairs = list(signature_pairs(module, stub_tree(module_name)))
    assert pairs
    for label, stub, built in pairs:
        assert differences(stub, built) == [], label


@pytest.mark.parametrize("module_name", MODULES)
def test_the_typed_program_uses_every_public_name(module_name):
    declared = set(stub_public_names(stub_tree(module_name)))
    for node in stub_tree(module_name).body:
        if isinstance(node, ast.ClassDef):
            declared.update(stub_public_names(ast.Module(body=node.body, type_ignores=[])))
    used = set()
    for node in ast.walk(ast.parse(program(module_name).read_text(encoding="utf-8"))):
        if isinstance(node, ast.Name):
            used.add(node.id)
        elif isinstance(node, ast.Attribute):
            used.add(node.attr)
        elif isinstance(node, ast.ImportFrom):
            used.update(alias.name for alias in node.names)
    assert declared - used == set()


def test_mypy_strict_accepts_the_stubs_and_the_typed_programs(request, tmp_path):
    # A cache kept between runs makes the check quick after the first.
    cache = request.config.cache.mkdir("mypy") if hasattr(request.config, "cache") else tmp_path
    common = ["--strict", "--cache-dir", str(cache), "--no-error-summary"]
    packages = [arg for name in MODULES for arg in ("-p", name)]
    programs = [str(program(name)) for name in MODULES | ANNOTATED]
    for target in (packages, programs):
        out, err, status = mypy_api.run(common + target)
        assert status == 0, out + err


ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"


@pytest.mark.parametrize("command", [
    ["mypy", "-p", "ostrel"],                                     # the client's annotations too
    ["mypy.stubtest", "ostrel", "--allowlist", str(ALLOWLIST)],  # stubs against built objects
], ids=["mypy", "stubtest"])
def test_the_installed_package_type_checks_clean(command, tmp_path):
    # Outside the source tree, as a program that installed the package sees it.
    done = subprocess.run([sys.executable, "-m", *command, *(
        ["--cache-dir", str(tmp_path)] if command[0] == "mypy" else [])],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
