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
    assert "<title>NET Town</title>" in page and '"title":"length"' in page


def test_two_files_make_the_map_of_their_comparison(tmp_path, town_file):
    other = tmp_path / "other.net"
    town(banner="NET Town 2").write(other)
    out = tmp_path / "changes.html"
    assert run("view", town_file, other, "-o", out).status == 0
    page = out.read_text(encoding="utf-8")
    assert "<title>NET Town → NET Town 2</title>" in page and '"status":' in page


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
        assert "<title>NET Town</title>" in open(page, encoding="utf-8").read()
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


@pytest.mark.parametrize("files, args, message", [
    (1, ["--column", "speed"], "town.net: column 'speed' is not a link field; the link fields "
                               "are 'length', 'street'"),
    (1, ["--x", "east"], "town.net: --x 'east' is not a node field"),
    (2, ["--column", "speed"], "town.net: column 'speed' is not a link field of either "
                               "network"),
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
