"""The code in every page of docs/ and in the README runs as written.

Each document's ```python blocks run in order in one namespace, as a reader would run them, in an
empty temporary folder, so that the files they write never land in the repository. A ```text
block right after a python block is the output that block prints, and must match it. A failure
points at the document's own line numbers. A page that needs optional libraries says so (see
REQUIRES) and is skipped where they are missing.
"""

import contextlib
import io
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
DOCUMENTS = [*sorted((ROOT / "docs").glob("*.md")), ROOT / "README.md"]
EXAMPLE = re.compile(
    r"^```python\n(?P<code>.*?)^```\n(?:\n```text\n(?P<output>.*?)^```$)?",
    re.MULTILINE | re.DOTALL,
)


# A page whose examples need optional libraries names them in a comment of its own line, such as
# "<!-- requires: geopandas, matplotlib -->"; without them its examples are skipped.
REQUIRES = re.compile(r"^<!-- requires: (?P<modules>[\w., ]+) -->$", re.MULTILINE)


def examples(text):
    """(first line number, code, expected output or None) of each python block."""
    for match in EXAMPLE.finditer(text):
        line = text.count("\n", 0, match.start("code")) + 1
        yield line, match.group("code"), match.group("output")


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_examples_run_in_order(document, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    text = document.read_text(encoding="utf-8")
    for match in REQUIRES.finditer(text):
        for module in match.group("modules").split(","):
            pytest.importorskip(module.strip())
    blocks = list(examples(text))
    assert blocks, f"{document.name} has no python examples"
    namespace = {"__name__": "__main__"}
    for line, code, expected in blocks:
        # Padding the code with blank lines makes tracebacks show the document's line numbers.
        compiled = compile("\n" * (line - 1) + code, str(document), "exec")
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compiled, namespace)
        if expected is not None:
            assert printed.getvalue() == expected, f"output of the example at line {line}"
