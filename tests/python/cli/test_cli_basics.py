"""The command's own behaviour: help, version, one-line errors and exit statuses; info and head."""

import json
import os
import sys
from pathlib import Path

import pytest

from clirun import run, town

COMMANDS = ["info", "head", "export", "import", "subset", "renumber", "merge", "validate",
            "diff", "plot", "view"]


def test_version_and_help():
    done = run("--version")
    assert (done.status, done.out) == (0, "korvante 0.2.1\n")
    for command in COMMANDS:
        done = run(command, "--help")
        assert done.status == 0 and "example: korvante " + command in done.out, command


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "korvante"
    assert script.is_file() and os.access(script, os.X_OK)


@pytest.mark.parametrize("args, message", [
    (["info", "missing.net"], "korvante: error: missing.net: I/O error: No such file or "
                              "directory (os error 2)\n"),
    (["head", "town.net", "-n", "x"], "korvante: error: argument -n: invalid int value: 'x' "
                                      "(see: korvante head --help)\n"),
    (["frobnicate"], "korvante: error: argument COMMAND: invalid choice: 'frobnicate' (choose "
                     "from 'info', 'head', 'export', 'import', 'subset', 'renumber', 'merge', "
                     "'validate', 'diff', 'apply', 'conflicts', 'plot', 'view') (see: korvante "
                     "--help)\n"),
    (["head", "town.net", "--columns", "length,speed"], "korvante: error: town.net: --columns "
     "names 'speed', which is not a link field; the link fields are length, street\n"),
    (["head", "town.net", "--nodes", "--columns", "length"], "korvante: error: town.net: "
     "--columns names 'length', which is not a node field; the node fields are x, y, name\n"),
    (["info", "."], "korvante: error: . is a folder, not a network file\n"),
    (["diff", "town.net", "town.net", "--atol", "-1"],
     "korvante: error: argument --atol: a tolerance must be a finite number of 0 or more (got "
     "-1) (see: korvante diff --help)\n"),
])
def test_mistakes_are_one_line_and_status_2(town_file, args, message):
    done = run(*args, cwd=town_file.parent)
    assert (done.status, done.out, done.err) == (2, "", message)


def test_a_damaged_file_names_its_error_kind_and_offset(tmp_path, town_file):
    damaged = tmp_path / "damaged.net"
    damaged.write_bytes(town_file.read_bytes()[:-30])
    done = run("info", damaged, "--json")  # the header is whole: info still works
    assert done.status == 0
    done = run("head", damaged)
    assert done.status == 2
    assert done.err.startswith(f"korvante: error: {damaged}: unexpected_eof at byte offset ")
    assert len(done.err.splitlines()) == 1 and "Traceback" not in done.err


def test_info(town_file):
    done = run("info", town_file.name, cwd=town_file.parent)
    assert done.status == 0
    assert done.out.splitlines() == [
        f"town.net  ({town_file.stat().st_size} bytes)",
        "  banner   NET Town",
        "  run id   KORVANTE",
        "  zones    2, right-hand traffic",
        "  nodes    4 rows: x (numeric), y (numeric), name (string, max 7)",
        "  links    4 rows: length (numeric), street (string, max 11)",
    ]


def test_info_of_several_files_is_one_table(tmp_path, town_file):
    other = tmp_path / "other.net"
    town(zones=7).write(other)
    done = run("info", "town.net", "other.net", cwd=tmp_path)
    assert done.status == 0
    header, first, second = done.out.splitlines()
    assert header.split() == ["file", "size", "nodes", "links", "zones", "node", "fields", "link",
                              "fields", "banner"]
    assert first.split()[0] == "town.net" and second.split()[5] == "7"


def test_info_json_is_stable(town_file):
    done = run("info", town_file, "--json")
    (info,) = json.loads(done.out)
    assert info == {
        "file": str(town_file), "size": town_file.stat().st_size, "banner": "NET Town",
        "run_id": "KORVANTE", "zones": 2, "left_drive": False, "node_count": 4, "link_count": 4,
        "node_fields": [{"name": "x", "type": "numeric", "max_size": None},
                        {"name": "y", "type": "numeric", "max_size": None},
                        {"name": "name", "type": "string", "max_size": 7}],
        "link_fields": [{"name": "length", "type": "numeric", "max_size": None},
                        {"name": "street", "type": "string", "max_size": 11}]}


def test_head(town_file):
    done = run("head", town_file, "-n", "2")
    assert done.status == 0
    assert done.out.splitlines() == [
        "A      B      length   street",
        "int32  int32  float64  str[11]",
        "1      2      1.0      High Street",
        "2      3      1.5",
        "(2 of 4 links)",
    ]
    done = run("head", town_file, "--nodes", "--columns", "name")
    assert done.out.splitlines()[0].split() == ["N", "name"] and len(done.out.splitlines()) == 6


def test_output_to_a_closed_pipe_is_not_an_error(tmp_path):
    """`korvante head ... | head -c 1`: the reader goes away while the command still writes."""
    import subprocess

    path = tmp_path / "long.net"
    ends = list(range(1, 20_001))
    town(links={"A": ends, "B": ends[1:] + [1], "length": [1.0] * 20_000}).write(path)
    # About 360 kB of rows, far more than a pipe holds, then the line that counts them: the
    # command still writes after the reader has gone.
    process = subprocess.Popen([sys.executable, "-m", "korvante", "head", str(path), "-n",
                                "19999"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.read(1) == b"A"
    process.stdout.close()
    errors = process.stderr.read()
    assert process.wait(timeout=120) == 0 and errors == b""


def test_a_files_control_characters_are_escaped_and_json_stays_exact(tmp_path, town_file):
    """A file's banner, run id, field names and values holding control characters: each row of
    every view stays one line, with no control character but the lines' ends, and --json gives
    the text exactly."""
    controls = {chr(c) for c in [*range(0x20), *range(0x7F, 0xA0)]} - {"\n"}
    name, value = "x\x1b[2J\n", "\x1b]0;t\x07 M\r\nR\x9b\x7f"
    hostile = tmp_path / "hostile.net"
    town(nodes={"N": [1, 2], name: [0.0, float("nan")]},
         links={"A": [1, 2], "B": [2, 3], "street": [value, "a"]},
         banner="NET \x1b[2J\x1b]0;t\x07", run_id="R\rUN").write(hostile)
    for args, lines in [(["head", hostile], 4), (["head", hostile, "--nodes"], 4),
                        (["info", hostile], 6), (["info", hostile, town_file], 3),
                        (["validate", hostile, "--checks", "missing-b-node,nan-value"], 3),
                        (["diff", town_file, hostile], 6)]:
        done = run(*args)
        assert done.status in (0, 1) and done.err == "", done
        assert done.out.count("\n") == lines and not set(done.out) & controls, done.out
    assert repr(value)[1:-1] in run("head", hostile).out
    shown = run("info", hostile).out
    assert all(repr(text)[1:-1] in shown for text in (name, "NET \x1b[2J\x1b]0;t\x07", "R\rUN"))
    (info,) = json.loads(run("info", hostile, "--json").out)
    assert (info["banner"], info["run_id"], info["node_fields"][0]["name"]) == (
        "NET \x1b[2J\x1b]0;t\x07", "R\rUN", name)
    # An error quoting such text is one line too.
    done = run("head", tmp_path / "a\x1b[2J\nb.net")
    assert done.status == 2 and done.err.count("\n") == 1 and "a\\x1b[2J\\nb.net" in done.err
