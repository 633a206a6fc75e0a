"""korvante diff --patch, korvante apply, korvante conflicts and korvante view --patch."""

from __future__ import annotations

import json

import pytest

import korvante
from clirun import run, town


def widened(capacity=1800.0, name="widen"):
    """The town with link 2-3 longer and a link 1-3 added."""
    base = town()
    links = {k: list(v) for k, v in base.links.to_numpy().items()}
    links["length"][1] = capacity
    for key, value in (("A", 1), ("B", 3), ("length", 2.0), ("street", "Bypass")):
        links[key].append(value)
    return base.replace(links=links, link_fields=base.links.fields, run_id=name.upper())


@pytest.fixture
def patches(tmp_path, town_file):
    """Two projects on the town, as patch files: "widen" and "other", which sets link 2-3 to
    another length."""
    for name, length in (("widen", 1800.0), ("other", 900.0)):
        widened(length, name).write(tmp_path / f"{name}.net")
        done = run("diff", town_file, tmp_path / f"{name}.net", "--patch",
                   tmp_path / f"{name}.json")
        assert (done.status, done.err) == (1, "")
    return tmp_path / "widen.json", tmp_path / "other.json"


def test_diff_writes_the_patch_and_keeps_its_status(tmp_path, town_file, patches):
    widen, _ = patches
    patch = korvante.read_patch(widen)
    assert patch.name == "widen"
    assert patch.equals(korvante.diff(town(), widened()).to_patch(name="widen"))
    done = run("diff", town_file, town_file, "--patch", tmp_path / "none.json")
    assert (done.status, done.err) == (0, "")
    assert not korvante.read_patch(tmp_path / "none.json")
    done = run("diff", town_file, town_file, "--patch", widen)
    assert (done.status, done.out) == (2, "")
    assert done.err == f"korvante: error: {widen} exists; pass --force to replace it\n"
    assert run("diff", town_file, town_file, "--patch", widen, "--force").status == 0
    assert not korvante.read_patch(widen)


def test_apply_writes_the_scenario(tmp_path, town_file, patches):
    widen, _ = patches
    out = tmp_path / "scenario.net"
    done = run("apply", town_file, widen, "-o", out)
    assert (done.status, done.out, done.err) == (0, f"{out}: 4 nodes, 5 links\n", "")
    assert not korvante.diff(out, widened())


def test_apply_refuses_a_mismatch_and_writes_nothing(tmp_path, town_file, patches):
    widen, other = patches
    out = tmp_path / "scenario.net"
    done = run("apply", town_file, widen, other, "-o", out)
    assert (done.status, done.out) == (2, "")
    assert done.err == (f"korvante: error: {other}: patch 'other': header run_id: found "
                        "'WIDEN', expected 'KORVANTE' (and 1 more mismatch)\n")
    assert not out.exists()
    done = run("apply", town_file, widen, other, "-o", out, "--on-mismatch", "warn")
    assert done.status == 0 and done.err == (
        "korvante: warning: patch 'other': header run_id: found 'WIDEN', expected 'KORVANTE'; "
        "applied anyway\n"
        "korvante: warning: patch 'other': links A=2, B=3, field 'length': found 1800, "
        "expected 1.5; applied anyway\n")
    assert not korvante.diff(out, widened(900.0, "other"))
    done = run("apply", town_file, widen, other, "-o", out, "--on-mismatch", "skip", "--force")
    assert (done.status, done.out, done.err) == (
        0, f"{out}: 4 nodes, 5 links; 2 mismatched edits skipped\n", "")
    assert not korvante.diff(out, widened())


def test_apply_gives_provisional_nodes_numbers(tmp_path, town_file):
    (tmp_path / "pier.json").write_text(json.dumps({
        "format": "korvante-patch", "version": 1, "name": "pier",
        "fields": {"nodes": {"x": "numeric", "y": "numeric", "name": "string"},
                   "links": {"length": "numeric", "street": "string"}},
        "edits": {"nodes": [{"N": -1, "add": {"x": 2.0, "y": 0.0, "name": "Pier"}}],
                  "links": [{"A": 2, "B": -1, "add": {"length": 1.0, "street": "Pier Road"}}]},
    }), encoding="utf-8")
    out = tmp_path / "pier.net"
    for options, number in (([], 5), (["--new-ids-from", "10"], 10)):
        done = run("apply", town_file, tmp_path / "pier.json", "-o", out, "--force", *options)
        assert (done.status, done.out, done.err) == (
            0, f"{out}: 5 nodes, 5 links; 1 new node numbered from {number}\n", "")
        network = korvante.read_network(out)
        assert network.nodes["N"].tolist()[-1] == network.links["B"].tolist()[-1] == number
    done = run("apply", town_file, tmp_path / "pier.json", "-o", out, "--new-ids-from", "0")
    assert (done.status, done.out) == (2, "")
    assert "--new-ids-from: must be a node number from 1 to 2147483647 (got '0')" in done.err


@pytest.mark.parametrize("content, message", [
    ("{", "not JSON: Expecting property name enclosed in double quotes (line 1, column 2)"),
    ('{"format": "korvante-patch", "version": 1}', "the file: lacks 'name'"),
])
def test_a_bad_patch_file_is_one_line(tmp_path, town_file, content, message):
    (tmp_path / "bad.json").write_text(content, encoding="utf-8")
    for command in (["apply", town_file, tmp_path / "bad.json", "-o", tmp_path / "o.net"],
                    ["conflicts", tmp_path / "bad.json"],
                    ["view", town_file, "--patch", tmp_path / "bad.json", "-o",
                     tmp_path / "o.html"]):
        done = run(*command)
        assert (done.status, done.out) == (2, "")
        assert done.err == f"korvante: error: {tmp_path / 'bad.json'}: {message}\n"
    assert not (tmp_path / "o.net").exists() and not (tmp_path / "o.html").exists()
    done = run("conflicts", tmp_path / "missing.json")
    assert done.status == 2 and done.err.startswith(
        f"korvante: error: {tmp_path / 'missing.json'}: No such file")


def test_conflicts_status_text_and_json(tmp_path, town_file, patches):
    widen, other = patches
    done = run("conflicts", widen)
    assert (done.status, done.out, done.err) == (0, "no conflicts among 1 patch\n", "")
    done = run("conflicts", widen, other)
    assert (done.status, done.err) == (1, "")
    assert done.out == (
        "2 conflicts among 2 patches\n"
        "  different-values: header run_id: 'widen' 'WIDEN', 'other' 'OTHER'\n"
        "  different-values: links A=2, B=3, field 'length': 'widen' 1800, 'other' 900\n")
    done = run("conflicts", widen, other, "--base", town_file, "--json")
    assert done.status == 1
    document = json.loads(done.out)
    assert document["patches"] == [str(widen), str(other)]
    assert [c["kind"] for c in document["conflicts"]] == ["different-values"] * 2
    done = run("conflicts", widen, "--base", tmp_path / "widen.net")
    assert done.status == 0, done.out  # applied there already: no mismatch
    done = run("conflicts", widen, widen)
    assert (done.status, done.err) == (2, "korvante: error: two patches are named 'widen'; "
                                          "conflicts name each patch by its name, so names "
                                          "must differ\n")


def test_view_maps_a_patch(tmp_path, town_file, patches):
    widen, _ = patches
    done = run("view", town_file, "--patch", widen, "-o", tmp_path / "widen.html")
    assert (done.status, done.out, done.err) == (0, f"{tmp_path / 'widen.html'}\n", "")
    page = (tmp_path / "widen.html").read_text(encoding="utf-8")
    title = f"{town_file.name} → {widen.name}\n{town().banner}"
    assert page == korvante.diff(town(), widened()).explore(title=title).html
    done = run("view", town_file, town_file, "--patch", widen, "-o", tmp_path / "two.html")
    assert (done.status, done.err) == (2, "korvante: error: --patch maps a patch on one FILE, "
                                          "its base\n")
