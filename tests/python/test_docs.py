"""The code in every page of docs/ and in the README runs as written.

Each document's examples run in order, as a reader would run them, in an empty temporary folder,
so that the files they write never land in the repository. ```python blocks run in one
namespace; a ```text block right after one is the output that block prints, and must match it.
```console blocks hold shell commands, each line "$ korvante ..." followed by what it prints
(standard output, then standard error); each command runs as a new process, in the same folder.
A failure points at the document's own line numbers. With --docs-code-only
(the minimum-versions environment) the code runs but what Python blocks print is not compared. A page that needs optional libraries says
so (see REQUIRES) and is skipped where they are missing.
"""

import contextlib
import io
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
DOCUMENTS = [*sorted((ROOT / "docs").glob("*.md")), ROOT / "README.md"]
EXAMPLE = re.compile(
    r"^```python\n(?P<code>.*?)^```\n(?:\n```text\n(?P<output>.*?)^```$)?"
    r"|^```console\n(?P<console>.*?)^```$",
    re.MULTILINE | re.DOTALL,
)
COMMAND = re.compile(r"^\$ (?P<command>.*)$", re.MULTILINE)


# A page whose examples need optional libraries names them in a comment of its own line, such as
# "<!-- requires: geopandas, matplotlib -->"; without them its examples are skipped.
REQUIRES = re.compile(r"^<!-- requires: (?P<modules>[\w., ]+) -->$", re.MULTILINE)
# A page whose examples read the real road networks says "<!-- data: networks -->"; it finds
# them in networks/ of its folder (NAME/nodes.csv and NAME/links.csv), where the test links
# them, and is skipped where they are missing.
NETWORKS = re.compile(r"^<!-- data: networks -->$", re.MULTILINE)


def examples(text):
    """(first line number, kind, code, expected output or None) of each block, in order."""
    for match in EXAMPLE.finditer(text):
        kind = "python" if match.group("code") is not None else "console"
        line = text.count("\n", 0, match.start("code" if kind == "python" else "console")) + 1
        yield line, kind, match.group("code" if kind == "python" else "console"), match.group(
            "output")


def run_python(document, line, code, expected, namespace, compare):
    # Padding the code with blank lines makes tracebacks show the document's line numbers.
    compiled = compile("\n" * (line - 1) + code, str(document), "exec")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compiled, namespace)
    if expected is not None and compare:
        assert printed.getvalue() == expected, f"output of the example at line {line}"


def run_console(line, block):
    """Each "$ korvante ..." of the block, run, must print the lines that follow it."""
    commands = list(COMMAND.finditer(block))
    for i, match in enumerate(commands):
        expected = block[match.end() + 1: commands[i + 1].start() if i + 1 < len(commands)
                         else len(block)]
        words = shlex.split(match.group("command"))
        assert words[0] == "korvante", f"line {line}: only korvante commands are run"
        done = subprocess.run([sys.executable, "-m", "korvante", *words[1:]],
                              capture_output=True, text=True, timeout=300)
        number = line + block.count("\n", 0, match.start())
        assert done.stdout + done.stderr == expected, f"output of the command at line {number}"


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_examples_run_in_order(document, tmp_path, monkeypatch, pytestconfig, request):
    monkeypatch.chdir(tmp_path)
    text = document.read_text(encoding="utf-8")
    for match in REQUIRES.finditer(text):
        for module in match.group("modules").split(","):
            pytest.importorskip(module.strip())
    if NETWORKS.search(text):
        (tmp_path / "networks").symlink_to(request.getfixturevalue("networks_dir"))
    blocks = list(examples(text))
    assert blocks, f"{document.name} has no examples"
    namespace = {"__name__": "__main__"}
    for line, kind, code, expected in blocks:
        if kind == "python":
            run_python(document, line, code, expected, namespace,
                       compare=not pytestconfig.getoption("--docs-code-only"))
        else:
            run_console(line, code)
