"""korvante view: the map of a file, or of two compared, as a page or in the default browser."""

from __future__ import annotations

import os
import stat

import pytest

from clirun import run, town


def test_a_file_to_a_page(tmp_path, town_file):
    out = tmp_path / "town.html"
    done = run("view", town_file, "--column", "length", "-o", out)
    assert (done.status, done.out, done.err) == (0, f"{out}\n", "")
    page = out.read_text(encoding="utf-8")
    # Titled by the file's name, its banner beneath.
    assert "<title>town.net\nNET Town</title>" in page and '"title":"length"' in page


def test_two_files_make_the_map_of_their_comparison(tmp_path, town_file):
    other = tmp_path / "other.net"
    town(banner="NET Town 2").write(other)
    out = tmp_path / "changes.html"
    assert run("view", town_file, other, "-o", out).status == 0
    page = out.read_text(encoding="utf-8")
    assert "<title>town.net → other.net\nNET Town → NET Town 2</title>" in page
    assert '"status":' in page and '"counts":"4 links, 4 nodes → 4 links, 4 nodes"' in page


def test_without_an_output_the_page_opens_in_the_browser(tmp_path, town_file):
    # webbrowser runs $BROWSER with the page's address; this one writes it down.
    opened = tmp_path / "opened.txt"
    opener = tmp_path / "opener.sh"
    opener.write_text(f'#!/bin/sh\necho "$1" > "{opened}"\n')
    opener.chmod(opener.stat().st_mode | stat.S_IXUSR)
    done = run_with_browser(opener, "view", town_file)
    assert done.status == 0, done.err
    page = done.out.strip()
    assert page.endswith(".html") and os.path.basename(page).startswith("korvante-")
    try:
        assert opened.read_text().strip() == f"file://{page}"
        assert "<title>town.net\nNET Town</title>" in open(page, encoding="utf-8").read()
    finally:
        os.remove(page)


def run_with_browser(opener, *args):
    import subprocess
    import sys

    from clirun import Done

    done = subprocess.run([sys.executable, "-m", "korvante", *map(str, args)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "BROWSER": str(opener)})
    return Done(done.returncode, done.stdout, done.stderr)


@pytest.mark.parametrize("args, shown", [
    (["--vmin", "0", "--vmax", "3"], ['"low":0.0,"high":3.0', '"links":{"count":4,']),
    # Links 1-2 and 4-1 touch the one zone.
    (["--connectors", "hide"], ['"links":{"count":2,']),
    (["--connectors", "thin", "--title", "Town roads"], ['"label":"zone connectors"',
                                                         "<title>Town roads</title>"]),
])
def test_the_maps_colour_options(tmp_path, args, shown):
    file = tmp_path / "zoned.net"
    town(zones=1).write(file)
    out = tmp_path / "map.html"
    done = run("view", file, "--column", "length", "-o", out, *args)
    assert (done.status, done.err) == (0, "")
    page = out.read_text(encoding="utf-8")
    assert all(text in page for text in shown), [t for t in shown if t not in page]


@pytest.mark.parametrize("files, args, message", [
    (1, ["--column", "speed"], "town.net: column 'speed' is not a link field; the link fields "
                               "are 'length', 'street'"),
    (1, ["--x", "east"], "town.net: --x 'east' is not a node field"),
    (2, ["--column", "speed"], "town.net: column 'speed' is not a link field of either "
                               "network"),
    (1, ["--vmin", "5", "--vmax", "1"], "--vmin 5 is greater than --vmax 1"),
    (2, ["--connectors", "thin"], "--connectors colours one file's field; a comparison of two "
                                  "(or a patch) is coloured by change"),
])
def test_mistakes_write_nothing(tmp_path, town_file, files, args, message):
    out = tmp_path / "map.html"
    done = run("view", *[town_file] * files, *args, "-o", out)
    assert done.status == 2
    assert done.err.startswith("korvante: error: ") and message in done.err
    assert list(tmp_path.iterdir()) == [town_file]


def test_an_existing_page_needs_force(tmp_path, town_file):
    out = tmp_path / "town.html"
    out.write_text("mine")
    done = run("view", town_file, "-o", out)
    assert (done.status, done.err) == (2, f"korvante: error: {out} exists; pass --force to "
                                          "replace it\n")
    assert out.read_text() == "mine"
    assert run("view", town_file, "-o", out, "--force").status == 0
    assert out.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")


def test_three_files_are_refused(town_file):
    done = run("view", town_file, town_file, town_file)
    assert (done.status, done.err) == (2, "korvante: error: view takes one FILE, or two to "
                                          "compare\n")
