"""The Python examples of README.md and docs/*.md, each run as written in a fresh directory."""
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import save_file

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# A block whose first line is this comment is shown, not run; the reason follows it.
NOT_RUN = "# not run: "
# The blocks that cannot run here, by reason: a new one has to be added here on purpose.
EXPECTED_NOT_RUN = {"needs torch": 1}

FENCE = re.compile(r"^(?P<indent>[ ]*)```python\n(?P<body>.*?)^(?P=indent)```$", re.M | re.S)


def python_blocks():
    blocks = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            name = f"{page.relative_to(ROOT).as_posix()}:{line}"
            blocks.append(pytest.param(page, textwrap.dedent(match.group("body")), id=name))
    return blocks


BLOCKS = python_blocks()


def make_reader_files(directory):
    """The files the docs/ examples take as the reader's own: a small safetensors
    checkpoint (one tensor large enough to be mapped) and an opaque checkpoint."""
    rng = np.random.default_rng(7)
    save_file({"embed": rng.standard_normal((256, 128)).astype(np.float32),
               "bias": np.ones(128, dtype=np.float16),
               "steps": np.arange(6, dtype=np.int64)}, str(directory / "model.safetensors"))
    (directory / "model.ckpt").write_bytes(rng.integers(0, 256, 3 << 20, dtype=np.uint8).tobytes())


def test_every_page_is_found_and_has_examples():
    names = {page.relative_to(ROOT).as_posix() for page in PAGES}
    assert {"README.md", "docs/design.md", "docs/errors.md", "docs/building.md", "docs/benchmarks.md"} <= names
    pages_with_python = {block.values[0].relative_to(ROOT).as_posix() for block in BLOCKS}
    assert {"README.md", "docs/design.md"} <= pages_with_python


def test_blocks_not_run_are_the_expected_ones():
    reasons = {}
    for block in BLOCKS:
        first = block.values[1].split("\n", 1)[0]
        if first.startswith(NOT_RUN):
            reason = first[len(NOT_RUN):].strip()
            reasons[reason] = reasons.get(reason, 0) + 1
    assert reasons == EXPECTED_NOT_RUN


@pytest.mark.parametrize("page,code", BLOCKS)
def test_example_runs(tmp_path, page, code):
    first = code.split("\n", 1)[0]
    if first.startswith(NOT_RUN):
        pytest.skip(first[2:])
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    work = tmp_path / "work"
    work.mkdir()
    if page.name != "README.md":
        make_reader_files(work)  # the README's examples make their own files
    # stdin an empty pipe, so that an example reading one sees a size unknown until it ends
    proc = subprocess.run([sys.executable, str(script)], input="", cwd=work,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, (f"{page.name} example failed:\n{code}\n"
                                  f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
