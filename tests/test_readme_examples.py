"""The examples in README.md run as they stand, against the local
stand-ins, so the README cannot rot. Each block is marked by an HTML
comment on the line before its fence:

    <!-- example: <module> -->              ```python, run in a fresh interpreter
    <!-- example: <module> file=<name> -->  ```python, saved as <name> for the others
    <!-- output: <module> -->               ```text, what the module's runs print

A module's blocks run in README order, in one folder of their own, with
the API credentials its section tells the reader to set (`OSTREL_API_URL`,
`OSTREL_API_KEY`) pointing at the service stand-in, and no others."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from documented import MODULES

README = Path(__file__).resolve().parents[1] / "README.md"
MARKED = re.compile(r"^<!-- (example|output): (\S+?)(?: file=(\S+))? -->\n```(\w+)\n(.*?)^```$",
                    re.S | re.M)


def examples():
    """module -> [(kind, file name or "", language, code)], in README order."""
    found = {}
    for kind, module, name, language, text in MARKED.findall(README.read_text(encoding="utf-8")):
        found.setdefault(module, []).append((kind, name, language, text))
    return found


# A credential variable -> its value for the stand-in `service`.
CREDENTIALS = {"OSTREL_API_URL": lambda service: service.url,
               "OSTREL_API_KEY": lambda service: "test-key"}


def section(module):
    """The text of the README's section on `module`: from its heading to
    the next one."""
    text = README.read_text(encoding="utf-8")
    found = re.search(rf"^###[^\n]*`{re.escape(module)}`[^\n]*\n(.*?)^#", text, re.S | re.M)
    assert found, module
    return found.group(1)


def lines(text):
    return [line.rstrip() for line in text.splitlines()]


def test_every_documented_module_has_a_runnable_example():
    found = examples()
    for module in MODULES:
        assert any(kind == "example" and not name for kind, name, _, _ in found.get(module, ())), module


@pytest.mark.parametrize("module", sorted(examples()))
def test_readme_example_runs_and_prints_what_the_readme_shows(module, service, no_credentials,
                                                             monkeypatch, tmp_path):
    for variable, value in CREDENTIALS.items():
        if f"`{variable}`" in section(module):
            monkeypatch.setenv(variable, value(service))
    printed, shown = [], None
    for i, (kind, name, language, text) in enumerate(examples()[module]):
        assert language == ("text" if kind == "output" else "python"), (module, kind)
        if kind == "output":
            shown = text
            continue
        path = tmp_path / (name or f"readme_example_{i}.py")
        path.write_text(text, encoding="utf-8")
        if name:
            continue
        done = subprocess.run([sys.executable, path.name], cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        printed.append(done.stdout)
    if shown is not None:
        assert lines("".join(printed)) == lines(shown)
