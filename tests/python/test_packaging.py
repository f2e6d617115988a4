"""The module as a distribution: its version and the stubs shipped beside it."""
import ast
import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys

import pytest

import orvane_core

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = pathlib.Path(orvane_core.__file__).parent / "orvane_core-stubs" / "__init__.pyi"


def test_version_is_the_one_written_in_pyproject():
    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert orvane_core.__version__ == declared
    assert orvane_core.__version__ == importlib.metadata.version("orvane-core")


@pytest.mark.skipif("ORVANE_EXPECT_MODULE_DIR" not in os.environ, reason="set by the test scripts")
def test_module_under_test_is_the_installed_one():
    expected = pathlib.Path(os.environ["ORVANE_EXPECT_MODULE_DIR"]).resolve()
    assert pathlib.Path(orvane_core.__file__).resolve().parent == expected


WHEEL_TAG = os.environ.get("ORVANE_EXPECT_WHEEL_TAG")  # e.g. manylinux_2_17_x86_64


@pytest.mark.skipif(WHEEL_TAG is None, reason="set by the test scripts")
def test_installed_wheel_is_tagged_for_this_interpreter_and_platform():
    wheel = importlib.metadata.distribution("orvane-core").read_text("WHEEL")
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    cp = "cp%d%d" % sys.version_info[:2]
    assert f"{cp}-{cp}-{WHEEL_TAG}" in tags


@pytest.mark.skipif(WHEEL_TAG is None, reason="set by the test scripts")
def test_module_needs_no_glibc_newer_than_its_tag():
    oldest = tuple(int(n) for n in re.match(r"manylinux_(\d+)_(\d+)_", WHEEL_TAG).groups())
    out = subprocess.run(["objdump", "-T", orvane_core.__file__], capture_output=True, text=True, check=True).stdout
    needed = {tuple(int(n) for n in v.split(".")[:2]) for v in re.findall(r"\(GLIBC_([\d.]+)\)", out)}
    assert needed and max(needed) <= oldest, sorted(needed)


def _split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def _runtime_parameters(function):
    """(name, default) pairs from the binding layer's signature line."""
    line = function.__doc__.splitlines()[0]
    inside = re.fullmatch(rf"{function.__name__}\((.*)\) -> .*", line).group(1)
    params = []
    for param in _split_top_level(inside):
        name = param.split(":")[0].strip()
        default = param.split(" = ")[1] if " = " in param else None
        params.append((name, None if default is None else ast.literal_eval(default)))
    return params


def _stub_parameters():
    tree = ast.parse(STUBS.read_text())
    result = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + [
                ast.literal_eval(d) for d in node.args.defaults
            ]
            params = [(a.arg, d) for a, d in zip(args, defaults)]
            if node.args.kwonlyargs:
                params.append(("*", None))
                params += [(a.arg, None if d is None else ast.literal_eval(d))
                           for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
            result[node.name] = params
    return result


@pytest.mark.skipif(not STUBS.is_file(), reason="module not installed from a wheel (no stubs beside it)")
def test_stub_signatures_match_the_module():
    # stubtest cannot read the signatures of compiled functions; the binding
    # layer's signature lines name every parameter and default.
    runtime = {
        name: _runtime_parameters(value)
        for name, value in vars(orvane_core).items()
        if type(value).__name__ == "builtin_function_or_method"
    }
    assert _stub_parameters() == runtime


@pytest.mark.skipif(not STUBS.is_file(), reason="module not installed from a wheel (no stubs beside it)")
def test_stubs_carry_the_docstrings():
    # Editors show the stub's docstring; it is the module's text, wrapped.
    tree = ast.parse(STUBS.read_text())
    stubbed = {
        node.name: " ".join(ast.get_docstring(node).split())
        for node in tree.body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and ast.get_docstring(node) is not None
    }
    runtime = {}
    for name, value in vars(orvane_core).items():
        if type(value).__name__ == "builtin_function_or_method":
            runtime[name] = " ".join(value.__doc__.split("\n", 2)[2].split())
        elif isinstance(value, type) and issubclass(value, (OSError, orvane_core.OrvaneIntegrityError,
                                                            orvane_core.TensorData)):
            runtime[name] = " ".join(value.__doc__.split())
    assert stubbed == runtime
