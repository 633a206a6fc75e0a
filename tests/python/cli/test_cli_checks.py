"""validate, diff and plot from the shell: outputs, JSON, exit statuses, many files, the bar."""

import json
import os
import pty
import select
import subprocess
import sys
import time

import pytest

from clirun import run, town


@pytest.fixture
def files(tmp_path):
    """A sound network, one with problems, and a changed scenario of the sound one."""
    sound, broken, scenario = tmp_path / "sound.net", tmp_path / "broken.net", tmp_path / "scen.net"
    town().write(sound)
    town(links={"A": [1, 2, 2, 9], "B": [2, 2, 2, 1], "length": [1.0, float("nan"), 1.0, 1.0]}
         ).write(broken)
    town(links={"A": [1, 2, 3, 4, 1], "B": [2, 3, 4, 1, 3], "length": [1.0, 1.75, 1.0, 2.0, 3.0],
                "street": ["High Street", "", "Bridge Road", "", "New"]}).write(scenario)
    return sound, broken, scenario


# The checks of rows and values; test_cli_validate.py runs the others.
ROWS = "empty-table,duplicate-node,missing-a-node,missing-b-node,self-loop,duplicate-link," \
       "nan-value,infinite-value"


def test_validate(files):
    sound, broken, _ = files
    done = run("validate", sound)
    assert (done.status, done.out) == (0, f"{sound}: no findings\n")
    done = run("validate", broken, sound, "-j", "2", "--checks", ROWS)
    assert done.status == 1 and done.err == ""
    lines = done.out.splitlines()
    assert lines[0] == f"{broken}: 4 findings"
    assert [line.split(":")[0].strip() for line in lines[1:5]] == [
        "missing-a-node", "self-loop", "duplicate-link", "nan-value"]
    assert lines[5:] == [f"{sound}: no findings"]


def test_validate_json(files):
    sound, broken, _ = files
    reports = json.loads(run("validate", broken, sound, "--json", "--checks", ROWS).out)
    assert [r["file"] for r in reports] == [str(broken), str(sound)]
    codes = [f["code"] for f in reports[0]["findings"]]
    assert codes == ["missing-a-node", "self-loop", "duplicate-link", "nan-value"]
    missing = reports[0]["findings"][0]
    assert (missing["table"], missing["count"], missing["rows"], missing["keys"]) == (
        "links", 1, [3], {"A": [9], "B": [1]})
    assert reports[1]["findings"] == []


def test_validate_goes_on_past_a_damaged_file(tmp_path, files):
    sound, _, _ = files
    done = run("validate", tmp_path / "missing.net", sound, "--checks", ROWS)
    assert done.status == 2
    assert done.err == f"korvante: error: {tmp_path / 'missing.net'}: I/O error: No such file or " \
                       "directory (os error 2)\n"
    assert done.out == f"{sound}: no findings\n"


def test_diff(files):
    sound, _, scenario = files
    same = run("diff", sound, sound)
    assert same.status == 0 and same.out.startswith("no differences\n")
    changed = run("diff", sound, scenario)
    assert changed.status == 1
    assert "links: 1 added, 0 removed, 1 changed (1 value)" in changed.out
    assert "links: 1 added, 0 removed, 0 changed (0 values)" in run(
        "diff", sound, scenario, "--atol", "0.5").out
    report = json.loads(run("diff", sound, scenario, "--json").out)
    assert report["equal"] is False and report["links"] == {
        "added": 1, "removed": 0, "changed_rows": 1, "changed_values": 1, "repeated_keys": 0}
    assert report["nodes"]["added"] == 0 and report["header"] == []
    # The changed length (1.5 to 1.75) is within a relative tolerance of 0.2, not of 0.1.
    for rtol, changed in (("0.2", 0), ("0.1", 1)):
        report = json.loads(run("diff", sound, scenario, "--rtol", rtol, "--json").out)
        assert (report["rtol"], report["links"]["changed_values"]) == (float(rtol), changed)
    assert run("diff", sound, "nothing.net").status == 2


def test_diff_details(tmp_path, files):
    sound, _, _ = files
    # Against the sound town: link 4-1 removed, 1-3 added, a length and a street changed (the
    # second to a NaN), and a node field added.
    scenario = tmp_path / "details.net"
    town(nodes={"N": [1, 2, 3, 4], "x": [0.0, 1.0, 1.0, 0.0], "y": [0.0, 0.0, 1.0, 1.0],
                "name": ["Depot", "Mill", "Quay", "Station"], "zone": [1.0, 1.0, 2.0, 2.0]},
         links={"A": [1, 2, 3, 1], "B": [2, 3, 4, 3], "length": [float("nan"), 1.5, 1.0, 3.0],
                "street": ["High Street", "", "Bridge", "New"]}).write(scenario)
    done = run("diff", sound, scenario, "--details")
    assert done.status == 1
    assert done.out.split("\n\n", 1)[1] == (
        "schema: nodes field 'zone' added (numeric)\n"
        "links added: A=1 B=3\n"
        "links removed: A=4 B=1\n"
        "links changed: A=1 B=2 length: 1.0 → NaN\n"
        "links changed: A=3 B=4 street: 'Bridge Road' → 'Bridge'\n")
    report = json.loads(run("diff", sound, scenario, "--details", "--json").out)
    assert report["links"] | {"changes": None} == {
        "added": 1, "removed": 1, "changed_rows": 2, "changed_values": 2, "repeated_keys": 0,
        "added_keys": [{"A": 1, "B": 3}], "removed_keys": [{"A": 4, "B": 1}], "changes": None}
    assert report["links"]["changes"] == [
        {"A": 1, "B": 2, "field": "length", "old": 1.0, "new": "NaN"},
        {"A": 3, "B": 4, "field": "street", "old": "Bridge Road", "new": "Bridge"}]
    assert report["nodes"]["changes"] == [] and report["schema"][0]["field"] == "zone"
    # Equal files: the summary alone.
    assert run("diff", sound, sound, "--details").out.count("\n") == 6


def test_plot(tmp_path, files):
    pytest.importorskip("matplotlib")
    sound, _, _ = files
    picture = tmp_path / "town.png"
    done = run("plot", sound, "-o", picture, "--column", "length")
    assert (done.status, done.out) == (0, f"{picture}\n")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    again = run("plot", sound, "-o", picture)
    assert again.status == 2 and again.err == (f"korvante: error: {picture} exists; pass --force "
                                               "to replace it\n")
    assert run("plot", sound, "-o", picture, "--force").status == 0
    bad = run("plot", sound, "-o", tmp_path / "x.png", "--column", "nothing")
    assert bad.status == 2 and not (tmp_path / "x.png").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["sound.net", "broken.net", "scen.net", "town.png"])


def png_facts(path):
    """(width, height, dots per inch) of a PNG, from its IHDR and pHYs chunks."""
    data, facts, at = path.read_bytes(), {}, 8
    assert data[:at] == b"\x89PNG\r\n\x1a\n"
    while at < len(data):
        size, kind = int.from_bytes(data[at:at + 4], "big"), data[at + 4:at + 8]
        facts[kind] = data[at + 8:at + 8 + size]
        at += 12 + size
    width, height = (int.from_bytes(facts[b"IHDR"][i:i + 4], "big") for i in (0, 4))
    per_metre, unit = int.from_bytes(facts[b"pHYs"][:4], "big"), facts[b"pHYs"][8]
    assert unit == 1  # metres
    return width, height, round(per_metre * 0.0254)


def test_plot_coordinates_and_resolution(tmp_path):
    pytest.importorskip("matplotlib")
    wide = tmp_path / "wide.net"
    # Coordinates under names plot does not look for, spread four times wider than high.
    town(nodes={"N": [1, 2, 3, 4], "east": [0.0, 4.0, 4.0, 0.0], "north": [0.0, 0.0, 1.0, 1.0]}
         ).write(wide)
    done = run("plot", wide, "-o", tmp_path / "none.png")
    assert done.status == 2 and "no node coordinates found" in done.err
    pictures = {}
    for name, args in [("wide", ["--x", "east", "--y", "north", "--dpi", "50"]),
                       ("wide100", ["--x", "east", "--y", "north", "--dpi", "100"]),
                       ("tall", ["--x", "north", "--y", "east", "--dpi", "50"])]:
        done = run("plot", wide, "-o", tmp_path / f"{name}.png", *args)
        assert done.status == 0, done.err
        pictures[name] = png_facts(tmp_path / f"{name}.png")
    (width, height, dpi), (width100, height100, dpi100) = pictures["wide"], pictures["wide100"]
    assert (dpi, dpi100) == (50, 100)
    assert width > 2 * height and pictures["tall"][1] > 2 * pictures["tall"][0]
    assert width100 == pytest.approx(2 * width, rel=0.05)
    assert height100 == pytest.approx(2 * height, rel=0.05)


def test_progress_bar_only_on_a_terminal(files):
    sound, broken, scenario = files
    args = ["-m", "korvante", "validate", str(sound), str(broken), str(scenario), "-j", "1",
            "--checks", ROWS]
    piped = subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=120)
    assert "[" not in piped.stderr
    main, child = pty.openpty()
    try:
        process = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=child)
        os.close(child)
        shown = read_terminal(main, timeout=120)  # while the child runs: the terminal never fills
        output = process.communicate(timeout=120)[0].decode()
    finally:
        os.close(main)
    assert process.returncode == 1 and "no findings" in output
    assert "] 3/3 " in shown and "#" in shown  # the bar, drawn in place on the terminal
    quiet = subprocess.Popen([sys.executable, *args, "--quiet"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    assert quiet.communicate(timeout=120)[1] == b""


def read_terminal(fd, timeout):
    """Everything written to a pseudo-terminal until its other end closes."""
    chunks, deadline = [], time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "the terminal was not closed in time"
        if not select.select([fd], [], [], left)[0]:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other end is closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode(errors="replace")
