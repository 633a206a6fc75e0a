"""Patches: made from a comparison, written and read back exactly, applied in order to a base
with checks, and compared with each other."""

from __future__ import annotations

import json
import math
import struct
import warnings

import numpy as np
import pytest

import korvante
from korvante import Field

NAME = Field("name", "string", 16)
SPECIAL = [math.nan, -math.nan, math.inf, -math.inf, 5e-324, -0.0, 0.0, 2.2250738585072014e-308,
           1.7976931348623157e308, -1.7976931348623157e308, 0.1, 2.0**53 + 2, -1.5]


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def canonical(network):
    """Every table as {column: values}, rows in key order (repeats in their order), numbers as
    their bits: equal exactly when the networks hold the same rows, to the bit."""
    result = {}
    for side, keys in (("nodes", ["N"]), ("links", ["A", "B"])):
        table = getattr(network, side)
        order = np.lexsort([table[k] for k in reversed(keys)])
        result[side] = {name: (values[order].view(np.uint64) if values.dtype == np.float64
                               else values[order]).tolist()
                        for name, values in table.to_numpy().items()}
    for name in ("speed", "capacity"):
        result[name] = getattr(network, name).view(np.uint64).tolist()
    result["header"] = (network.banner, network.run_id, network.zones, network.left_drive)
    return result


def as_file(network):
    """The network as its file holds it."""
    return korvante.read_network(network.to_bytes())


# ---- scenarios with random edits of every kind --------------------------------------------------

def random_values(rng, count):
    values = rng.normal(0, 1e3, count)
    special = rng.random(count) < 0.5
    values[special] = rng.choice(SPECIAL, int(special.sum()))
    return values


def sparse(rng, rows):
    return np.where(rng.random(rows) < 0.01, random_values(rng, rows), 0.0)


def with_sparse_fields(network, rng):
    """The network with two fields of few non-zero values: "old_toll" and "kind"."""
    links = dict(network.links.to_numpy())
    links.update(old_toll=sparse(rng, len(network.links)), kind=sparse(rng, len(network.links)))
    return network.replace(links=links, link_fields=network.links.fields)


def edited(network, rng):
    """The network with random edits of every kind: header values, lookup cells, fields added,
    removed, retyped and resized, values changed (NaN, infinities, subnormals, -0.0, ...), links
    and nodes removed and added (repeated keys too). Fields come and go with few values other
    than 0 or "", so that the patches both ways stay small."""
    nodes = {k: np.array(v, dtype=object if v.dtype == object else v.dtype)
             for k, v in network.nodes.to_numpy().items()}
    links = {k: np.array(v) for k, v in network.links.to_numpy().items()}
    for table in (nodes, links):
        rows = len(next(iter(table.values())))
        for name, column in table.items():
            if name in ("N", "A", "B") or column.dtype == object:
                continue
            at = rng.choice(rows, min(rows, 12), replace=False)
            column[at] = random_values(rng, len(at))
    del links["old_toll"]
    links["kind"] = np.where(rng.random(len(links["A"])) < 0.01, "fast", "").astype(object)
    links["toll"] = sparse(rng, len(links["A"]))
    links["name"] = np.where(rng.random(len(links["A"])) < 0.01, "Rue É\t“9”", "")
    # Links removed, then copies of others added (parallel links: repeated keys).
    kept = rng.random(len(links["A"])) > 0.01
    links = {k: v[kept] for k, v in links.items()}
    copies = rng.choice(len(links["A"]), 3, replace=False)
    links = {k: np.concatenate([v, v[copies]]) for k, v in links.items()}
    # Nodes removed only where no link is left at them; two new ones.
    linked = np.isin(nodes["N"], np.concatenate([links["A"], links["B"]]))
    kept = linked | (rng.random(len(nodes["N"])) > 0.3)
    nodes = {k: np.concatenate([v[kept], v[:2]]) for k, v in nodes.items()}
    nodes["N"][-2:] = nodes["N"].max() + np.array([1, 5])
    speed = network.speed.copy()
    speed[rng.integers(0, 9, 5), rng.integers(0, 99, 5)] = random_values(rng, 5)
    fields = [NAME, Field("kind", "string", 4)]
    return korvante.Network(nodes, links, speed=speed, capacity=network.capacity,
                            banner=network.banner, run_id="SCENARIO", zones=network.zones + 3,
                            left_drive=not network.left_drive, link_fields=fields)


@pytest.mark.parametrize("name", ["SiouxFalls", "Chicago-Sketch", "Philadelphia", "Sydney"])
def test_round_trip_on_real_networks_with_random_edits(real_network, name, tmp_path):
    rng = np.random.default_rng(len(name))
    base = as_file(with_sparse_fields(real_network(name), rng))
    scenario = as_file(edited(base, rng))
    for a, b in ((base, scenario), (scenario, base)):
        found = korvante.diff(a, b)
        patch = found.to_patch(name="project")
        patch.write(tmp_path / "project.json")
        back = korvante.read_patch(tmp_path / "project.json")
        assert back.equals(patch)
        applied = korvante.apply(a, back)
        assert not korvante.diff(applied, b)
        assert canonical(as_file(applied)) == canonical(b)
        # One line per edit, and never the whole network.
        text = (tmp_path / "project.json").read_text(encoding="utf-8")
        edits = json.loads(text)["edits"]
        lines = [line for line in text.splitlines() if line.lstrip().startswith(('{"N"',
                                                                                 '{"A"'))]
        assert len(lines) == len(edits["nodes"]) + len(edits["links"])
        assert len(found.links.removed) < len(edits["links"]) < len(a.links) // 4 + 50


# ---- the file -----------------------------------------------------------------------------------

@pytest.fixture
def town():
    nodes = {"N": [1, 2, 3, 4], "x": [0.0, 1.0, 1.0, 0.0], "y": [0.0, 0.0, 1.0, 1.0]}
    links = {"A": [1, 2, 3, 4, 3], "B": [2, 3, 4, 1, 4], "capacity": [900.0, 900.0, 600.0,
                                                                     600.0, 300.0],
             "name": ["Quay", "Mill Lane", "High Street", "Station Road", "High Street"]}
    return korvante.Network(nodes, links, link_fields=[NAME], run_id="BASE")


def with_links(network, **columns):
    links = {k: list(v) for k, v in network.links.to_numpy().items()}
    return network.replace(links={**links, **columns}, link_fields=[NAME])


@pytest.mark.parametrize("value", SPECIAL + [float.fromhex("0x1.8p-1070"),
                                             struct.unpack("<d", struct.pack(
                                                 "<Q", 0xFFF4000000000001))[0]])
def test_every_float64_is_written_exactly(town, value, tmp_path):
    changed = with_links(town, capacity=[900.0, value, 600.0, 600.0, 300.0])
    patch = korvante.diff(town, changed).to_patch(name="p")
    patch.write(tmp_path / "p.json")
    text = (tmp_path / "p.json").read_text(encoding="utf-8")
    json.loads(text)  # plain JSON: no NaN or Infinity tokens
    applied = korvante.apply(town, korvante.read_patch(tmp_path / "p.json"))
    assert bits(applied.links["capacity"][1]) == bits(value)


def test_file_is_plain_json_one_edit_a_line(town, tmp_path):
    changed = with_links(town, A=[1, 2, 3, 4, 3, 2], B=[2, 3, 4, 1, 4, 4],
                         capacity=[900.0, 1800.0, 600.0, 600.0, 350.0, 1.0],
                         name=["Quay", "Mill Road", "High Street", "Station Road",
                               "High Street", "Bypass ✓"])
    patch = korvante.diff(town, changed).to_patch(name="mill-road", description="widened")
    patch.write(tmp_path / "p.json")
    text = (tmp_path / "p.json").read_text(encoding="utf-8")
    document = json.loads(text)
    assert (document["name"], document["description"]) == ("mill-road", "widened")
    assert "Bypass ✓" in text  # UTF-8 as it is
    edits = [line.strip().rstrip(",") for line in text.splitlines() if line.strip().startswith(
        '{"A"')]
    assert [json.loads(line) for line in edits] == document["edits"]["links"] == [
        {"A": 2, "B": 3, "set": {"capacity": [900, 1800], "name": ["Mill Lane", "Mill Road"]}},
        {"A": 2, "B": 4, "add": {"capacity": 1, "name": "Bypass ✓"}},
        {"A": 3, "B": 4, "nth": 2, "set": {"capacity": [300, 350]}},
    ]
    assert patch.to_json() == text
    assert korvante.Patch.json_schema()["title"] == "korvante patch"


def test_summary_and_truth(town):
    changed = with_links(town, capacity=[900.0, 1800.0, 600.0, 600.0, 300.0])
    patch = korvante.diff(town, changed).to_patch(name="mill-road")
    assert repr(patch) == "korvante.Patch 'mill-road'\n  links: 0 added, 0 removed, 1 changed"
    assert patch and not korvante.diff(town, town).to_patch(name="none")
    with pytest.raises(TypeError, match="cannot be created directly"):
        korvante.Patch()
    with pytest.raises(TypeError, match="name must be a non-empty str"):
        korvante.diff(town, changed).to_patch(name="")


# ---- applying: checks and on_mismatch -----------------------------------------------------------

@pytest.fixture
def project(town):
    """Link 2-3 widened and renamed, 4-1 removed, 1-3 added, node 5 added, toll added."""
    nodes = {k: list(v) for k, v in town.nodes.to_numpy().items()}
    after = town.replace(
        nodes={k: v + [5 if k == "N" else 2.0] for k, v in nodes.items()},
        links={"A": [1, 2, 3, 3, 1], "B": [2, 3, 4, 4, 3], "capacity": [900.0, 1800.0, 600.0,
                                                                       300.0, 1200.0],
               "name": ["Quay", "Mill Road", "High Street", "High Street", "Bypass"],
               "toll": [0.0, 2.5, 0.0, 0.0, 0.0]},
        link_fields=[NAME], run_id="PROJECT")
    return korvante.diff(town, after).to_patch(name="project"), after


MISMATCHES = [
    # (how the base differs, table, key, field, found, expected)
    (lambda t: with_links(t, capacity=[900.0, 1000.0, 600.0, 600.0, 300.0]),
     "links", "A=2, B=3", "capacity", "1000", "900"),
    (lambda t: with_links(t, name=["Quay", "Mill St", "High Street", "Station Road",
                                   "High Street"]),
     "links", "A=2, B=3", "name", "'Mill St'", "'Mill Lane'"),
    (lambda t: with_links(t, A=[1, 2, 3, 3], B=[2, 3, 4, 4], capacity=[900.0, 900.0, 600.0,
                                                                      300.0],
                          name=["Quay", "Mill Lane", "High Street", "High Street"]),
     "links", "A=4, B=1", "", "no such row", "a row to remove"),
    (lambda t: with_links(t, capacity=[900.0, 900.0, 600.0, 700.0, 300.0]),
     "links", "A=4, B=1", "capacity", "700", "600"),
    (lambda t: with_links(t, A=[1, 2, 3, 4, 3, 1], B=[2, 3, 4, 1, 4, 3],
                          capacity=[900.0, 900.0, 600.0, 600.0, 300.0, 5.0],
                          name=["Quay", "Mill Lane", "High Street", "Station Road",
                                "High Street", "Bypass"]),
     "links", "A=1, B=3", "", "a row with this key", "none (the patch adds one)"),
    (lambda t: t.replace(run_id="OTHER"), "header", "", "run_id", "'OTHER'", "'BASE'"),
]


@pytest.mark.parametrize("change, table, key, field, found, expected", MISMATCHES)
def test_each_mismatch_is_refused_warned_or_skipped(town, project, change, table, key, field,
                                                    found, expected):
    patch, after = project
    base = change(town)
    with pytest.raises(korvante.PatchMismatch) as raised:
        korvante.apply(base, patch)
    error = raised.value
    assert isinstance(error, ValueError) and error.count == 1
    assert (error.patch, error.table, error.key, error.field, error.found, error.expected) == (
        "project", table, key, field, found, expected)
    assert str(error).startswith(f"patch 'project': {table}")

    with pytest.warns(UserWarning) as caught:
        forced, report = korvante.apply(base, patch, on_mismatch="warn", report=True)
    assert [str(w.message) for w in caught] == [
        str(error) + ("; not applied" if found == "no such row" else "; applied anyway")]
    assert report.mismatches["key"].tolist() == [key]
    skipped, report = korvante.apply(base, patch, on_mismatch="skip", report=True)
    assert report.mismatches["action"].tolist() == ["skipped"]
    # Forced, the patch's values are there; skipped, the rest of the patch only.
    assert not korvante.diff(forced, after)
    assert differing_keys(korvante.diff(skipped, after)) <= {key or field}
    if table == "links":
        assert row_values(skipped, key) == row_values(base, key)


def differing_keys(found):
    """The links ("A=2, B=3") and header values that a comparison finds differing."""
    keys = set(found.header["name"].tolist())
    for table in (found.links.added, found.links.removed, found.links.numeric_changes,
                  found.links.string_changes):
        keys |= {f"A={a}, B={b}" for a, b in zip(table["A"].tolist(), table["B"].tolist())}
    return keys


def row_values(network, key, fields=("capacity", "name")):
    """The values of the link with the key ("A=2, B=3"), or None without one."""
    links = network.links.to_numpy()
    for i, (a, b) in enumerate(zip(links["A"].tolist(), links["B"].tolist())):
        if f"A={a}, B={b}" == key:
            return [links[name][i] for name in fields]
    return None


def test_nothing_is_applied_when_a_patch_mismatches(town, project):
    patch, _ = project
    base = with_links(town, capacity=[900.0, 1000.0, 600.0, 600.0, 300.0])
    first = korvante.diff(town, town.replace(run_id="FIRST")).to_patch(name="first")
    with pytest.raises(korvante.PatchMismatch, match="patch 'project'"):
        korvante.apply(base, first, patch)
    assert base.run_id == "BASE" and len(base.links) == 5


def test_field_and_node_checks(town):
    nodes = {k: list(v) for k, v in town.nodes.to_numpy().items()}
    without_4 = town.replace(nodes={k: v[:3] for k, v in nodes.items()},
                             links={k: list(v)[:2] for k, v in town.links.to_numpy().items()},
                             link_fields=[NAME])
    removal = korvante.diff(town, without_4).to_patch(name="close-4")
    # Another project links node 4 again first: the removal would leave a link pointing at it.
    relink = korvante.diff(town, with_links(town, A=[1, 2, 3, 4, 3, 4], B=[2, 3, 4, 1, 4, 2],
                                            capacity=[900.0, 900.0, 600.0, 600.0, 300.0, 1.0],
                                            name=["Quay", "Mill Lane", "High Street",
                                                  "Station Road", "High Street", "New"])
                           ).to_patch(name="relink")
    with pytest.raises(korvante.PatchMismatch) as raised:
        korvante.apply(town, relink, removal)
    assert (raised.value.table, raised.value.key, raised.value.found) == (
        "nodes", "N=4", "a link to the node (A=4, B=2)")
    kept = korvante.apply(town, relink, removal, on_mismatch="skip")
    assert 4 in kept.nodes["N"]
    # A field the patch removes or uses must be there, of its type.
    no_name = town.replace(links={k: v for k, v in town.links.to_numpy().items()
                                  if k != "name"})
    renaming = korvante.diff(town, with_links(town, name=["Quay", "Mill Road", "High Street",
                                                          "Station Road", "High Street"])
                             ).to_patch(name="rename")
    with pytest.raises(korvante.PatchMismatch) as raised:
        korvante.apply(no_name, renaming)
    assert (raised.value.key, raised.value.field, raised.value.found,
            raised.value.expected) == ("", "name", "no field", "string[16]")
    dropping = korvante.diff(town, no_name).to_patch(name="drop")
    assert "name" not in korvante.apply(town, dropping).links
    assert "name" not in korvante.apply(town, dropping, dropping).links  # removed already


def test_results_held_already_are_no_mismatch(town, project):
    patch, after = project
    # The new values, the added rows and the field are there already; the removed row is not,
    # which is a mismatch unless an earlier patch of the call removed it.
    with pytest.raises(korvante.PatchMismatch, match="A=4, B=1: found no such row"):
        korvante.apply(after, patch)
    twice = korvante.apply(town, patch, patch)
    assert not korvante.diff(twice, after)


def test_repeated_keys_are_addressed_by_their_place(town):
    # (3, 4) twice: the second is changed, then a third is added, then the first removed.
    second = with_links(town, capacity=[900.0, 900.0, 600.0, 600.0, 333.0])
    patch = korvante.diff(town, second).to_patch(name="second")
    assert json.loads(patch.to_json())["edits"]["links"] == [
        {"A": 3, "B": 4, "nth": 2, "set": {"capacity": [300, 333]}}]
    assert korvante.apply(town, patch).links["capacity"].tolist() == [900, 900, 600, 600, 333]
    third = with_links(town, A=[1, 2, 3, 4, 3, 3], B=[2, 3, 4, 1, 4, 4],
                       capacity=[900.0, 900.0, 600.0, 600.0, 300.0, 7.0],
                       name=["Quay", "Mill Lane", "High Street", "Station Road", "High Street",
                             "Third"])
    added = korvante.diff(town, third).to_patch(name="third")
    assert json.loads(added.to_json())["edits"]["links"][0]["nth"] == 3
    assert not korvante.diff(korvante.apply(town, added), third)
    removed = korvante.diff(third, town).to_patch(name="fewer")
    assert not korvante.diff(korvante.apply(third, removed), town)


def test_provisional_numbers_of_two_projects(town, tmp_path):
    def project(name, capacity):
        (tmp_path / f"{name}.json").write_text(json.dumps({
            "format": "korvante-patch", "version": 1, "name": name,
            "fields": {"nodes": {"x": "numeric", "y": "numeric"},
                       "links": {"capacity": "numeric", "name": "string"}},
            "edits": {
                "nodes": [{"N": -1, "add": {"x": 2.0, "y": 0.5}},
                          {"N": -2, "add": {"x": 3.0, "y": 0.5}}],
                "links": [{"A": 2, "B": -1, "add": {"capacity": capacity, "name": name}},
                          {"A": -1, "B": -2, "add": {"capacity": capacity, "name": name}}],
            }}), encoding="utf-8")
        return korvante.read_patch(tmp_path / f"{name}.json")

    east, west = project("east", 100), project("west", 200)
    network, report = korvante.apply(town, east, west, report=True)
    assert network.nodes["N"].tolist() == [1, 2, 3, 4, 5, 6, 7, 8]
    assert list(zip(network.links["A"][-4:].tolist(), network.links["B"][-4:].tolist(),
                    network.links["name"][-4:].tolist())) == [
        (2, 5, "east"), (5, 6, "east"), (2, 7, "west"), (7, 8, "west")]
    ids = report.new_ids.to_numpy()
    assert {k: v.tolist() for k, v in ids.items()} == {
        "patch": ["east", "east", "west", "west"], "provisional": [-1, -2, -1, -2],
        "new": [5, 6, 7, 8]}
    assert len(report.mismatches) == 0
    # From a chosen number, skipping the numbers in use.
    later = korvante.apply(town, east, new_ids_from=3)
    assert later.nodes["N"].tolist()[-2:] == [5, 6]
    assert korvante.apply(town, east, new_ids_from=100).nodes["N"].tolist()[-2:] == [100, 101]
    with pytest.raises(ValueError, match="new_ids_from must be from 1 to 2147483647"):
        korvante.apply(town, east, new_ids_from=0)


def test_apply_arguments(town, project):
    patch, after = project
    assert not korvante.diff(patch.apply(town), after)
    assert not korvante.diff(korvante.apply(town.to_bytes(), patch), after)
    assert korvante.apply(town) is town
    with pytest.raises(TypeError, match="patch 1 is a NetworkDiff"):
        korvante.apply(town, korvante.diff(town, after))
    with pytest.raises(ValueError, match="on_mismatch must be 'error', 'warn' or 'skip'"):
        korvante.apply(town, patch, on_mismatch="ignore")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korvante.apply(town, patch, on_mismatch="warn")  # no mismatch, no warning


def test_explore_maps_the_patch_as_a_comparison(town, project):
    patch, after = project
    view = patch.explore(town)
    assert view.title == "project"
    assert view.html == korvante.diff(town, after).explore(title="project").html


# ---- conflicts ----------------------------------------------------------------------------------

def links_patch(town, label, /, **columns):
    return korvante.diff(town, with_links(town, **columns)).to_patch(name=label)


CONFLICTS = [
    # (first project's links, second project's links, conflicts as (kind, key, field, values))
    (dict(capacity=[900.0, 1800.0, 600.0, 600.0, 300.0]),
     dict(capacity=[900.0, 1200.0, 600.0, 600.0, 300.0]),
     [("different-values", "A=2, B=3", "capacity", "1800", "1200")]),
    (dict(capacity=[900.0, 1800.0, 600.0, 600.0, 300.0]),
     dict(name=["Quay", "Mill Road", "High Street", "Station Road", "High Street"]), []),
    (dict(capacity=[900.0, 1800.0, 600.0, 600.0, 300.0]),
     dict(capacity=[900.0, 1800.0, 600.0, 600.0, 300.0]), []),
    (dict(capacity=[900.0, math.nan, 600.0, 600.0, 300.0]),
     dict(capacity=[900.0, -math.nan, 600.0, 600.0, 300.0]), []),
    (dict(A=[1, 3, 4, 3], B=[2, 4, 1, 4], capacity=[900.0, 600.0, 600.0, 300.0],
          name=["Quay", "High Street", "Station Road", "High Street"]),
     dict(capacity=[900.0, 1800.0, 600.0, 600.0, 300.0]),
     [("removed-changed", "A=2, B=3", "capacity", "(removed)", "1800")]),
    (dict(A=[1, 3, 4, 3], B=[2, 4, 1, 4], capacity=[900.0, 600.0, 600.0, 300.0],
          name=["Quay", "High Street", "Station Road", "High Street"]),
     dict(A=[1, 3, 4, 3], B=[2, 4, 1, 4], capacity=[900.0, 600.0, 600.0, 300.0],
          name=["Quay", "High Street", "Station Road", "High Street"]), []),
    (dict(A=[1, 2, 3, 4, 3, 1], B=[2, 3, 4, 1, 4, 3], capacity=[900.0, 900.0, 600.0, 600.0,
                                                               300.0, 5.0],
          name=["Quay", "Mill Lane", "High Street", "Station Road", "High Street", "Bypass"]),
     dict(A=[1, 2, 3, 4, 3, 1], B=[2, 3, 4, 1, 4, 3], capacity=[900.0, 900.0, 600.0, 600.0,
                                                               300.0, 7.0],
          name=["Quay", "Mill Lane", "High Street", "Station Road", "High Street", "Bypass"]),
     [("added-differently", "A=1, B=3", "capacity", "5", "7")]),
    (dict(A=[1, 2, 3, 4, 3, 1], B=[2, 3, 4, 1, 4, 3], capacity=[900.0, 900.0, 600.0, 600.0,
                                                               300.0, 5.0],
          name=["Quay", "Mill Lane", "High Street", "Station Road", "High Street", "Bypass"]),
     dict(A=[1, 2, 3, 4, 3, 1], B=[2, 3, 4, 1, 4, 3], capacity=[900.0, 900.0, 600.0, 600.0,
                                                               300.0, 5.0],
          name=["Quay", "Mill Lane", "High Street", "Station Road", "High Street", "Bypass"]),
     []),
]


@pytest.mark.parametrize("first, second, expected", CONFLICTS)
def test_conflicts_between_two_projects(town, first, second, expected):
    one, two = links_patch(town, "one", **first), links_patch(town, "two", **second)
    for a, b in ((one, two), (two, one)):
        found = korvante.conflicts(a, b).to_numpy()
        rows = list(zip(*(found[c].tolist() for c in ("kind", "first", "second", "table", "key",
                                                       "field", "first_value",
                                                       "second_value"))))
        names = (a.name, b.name)
        assert rows == [(kind, *names, "links", key, field, *(values if a is one
                                                                else values[::-1]))
                        for kind, key, field, *values in expected]
        # No conflict: the two apply one after the other in either order, to one network.
        if not expected:
            assert not korvante.diff(korvante.apply(town, a, b), korvante.apply(town, b, a))


def test_conflicts_of_fields_nodes_header_and_the_base(town):
    no_name = town.replace(links={k: v for k, v in town.links.to_numpy().items()
                                  if k != "name"})
    drop = korvante.diff(town, no_name).to_patch(name="drop")
    rename = links_patch(town, "rename", name=["Quay", "Mill Road", "High Street",
                                                "Station Road", "High Street"])
    run_x = korvante.diff(town, town.replace(run_id="X")).to_patch(name="x")
    run_y = korvante.diff(town, town.replace(run_id="Y")).to_patch(name="y")
    three_nodes = {k: list(v)[:3] for k, v in town.nodes.to_numpy().items()}
    close = korvante.diff(town, town.replace(
        nodes=three_nodes, links={k: list(v)[:2] for k, v in town.links.to_numpy().items()},
        link_fields=[NAME])).to_patch(name="close-4")
    relink = links_patch(town, "relink", A=[1, 2, 3, 4, 3, 4], B=[2, 3, 4, 1, 4, 2],
                         capacity=[900.0, 900.0, 600.0, 600.0, 300.0, 1.0],
                         name=["Quay", "Mill Lane", "High Street", "Station Road",
                               "High Street", "New"])
    found = korvante.conflicts(drop, rename, run_x, run_y, close, relink,
                               base=town.replace(run_id="OTHER"))
    assert list(zip(*(found[c].tolist() for c in found.column_names))) == [
        ("different-values", "x", "y", "header", "", "run_id", "'X'", "'Y'"),
        ("field-removed", "drop", "rename", "links", "", "name", "(removed)",
         "(values written)"),
        ("field-removed", "drop", "relink", "links", "", "name", "(removed)",
         "(values written)"),
        ("node-removed", "close-4", "relink", "links", "A=4, B=2", "A", "(node removed)",
         "(link added)"),
        ("base-mismatch", "x", "", "header", "", "run_id", "'BASE'", "'OTHER'"),
        ("base-mismatch", "y", "", "header", "", "run_id", "'BASE'", "'OTHER'"),
    ]
    # close-4 removes rows whose name it knows, and drop the field: they commute.
    assert not korvante.diff(korvante.apply(town, drop, close), korvante.apply(town, close, drop))
    with pytest.raises(ValueError, match="two patches are named 'x'"):
        korvante.conflicts(run_x, run_x)


def test_conflicts_of_many_patches_pair_each_edit_once(town):
    values = [1000.0, 2000.0, 3000.0]
    patches = [links_patch(town, f"p{i}", capacity=[900.0, v, 600.0, 600.0, 300.0])
               for i, v in enumerate(values)]
    found = korvante.conflicts(*patches)
    assert list(zip(found["first"].tolist(), found["second"].tolist())) == [
        ("p0", "p1"), ("p0", "p2"), ("p1", "p2")]


# ---- hand-written patches -----------------------------------------------------------------------

GOOD = {
    "format": "korvante-patch", "version": 1, "name": "hand",
    "header": {"zones": [0, 12]},
    "lookups": [{"table": "speed", "row": 2, "column": 7, "set": "NaN"}],
    "fields": {"links": {"capacity": "numeric", "name": "string[16]",
                         "lanes": {"add": "numeric"}}},
    "edits": {"links": [
        {"A": 2, "B": 3, "set": {"capacity": [900, 1800], "lanes": 2}},
        {"A": 3, "B": 4, "nth": 2, "remove": True},
        {"A": 1, "B": 3, "add": {"capacity": "Infinity", "name": "Bypass", "lanes": 1}},
    ]},
}

MISTAKES = [
    # (the file's text, or a change of GOOD; the place named; the problem; whether the JSON
    # Schema sees it too: it cannot see mistakes of the text, nor the checks across parts)
    ('{"format": "korvante-patch",', "not JSON", "Expecting", False),
    (b"\xff{}", "not UTF-8 text", "", False),
    ('{"format": "korvante-patch", "version": 1, "name": "x", "name": "y"}',
     "an object gives the key 'name'", "twice", False),
    ('{"format": "korvante-patch", "version": 1, "name": "x", "lookups": [{"table": "speed", '
     '"row": 0, "column": 0, "set": NaN}]}', "NaN is not JSON", "", False),
    ('{"format": "korvante-patch", "version": 1, "name": "x", "fields": {"links": {"c": '
     '"numeric"}}, "edits": {"links": [{"A": 1, "B": 2, "set": {"c": -1e400}}]}}',
     "edits.links[0].set.c", "beyond float64's range", False),
    (lambda d: d.pop("name"), "the file", "lacks 'name'", True),
    (lambda d: d.update(extra=1), "the file", "unknown key 'extra'", True),
    (lambda d: d.update(version=2), "version", "newer korvante", True),
    (lambda d: d.update(format="other"), "format", "must be 'korvante-patch'", True),
    (lambda d: d["edits"]["links"][0]["set"].update(capacity=[900, "wide"]),
     "edits.links[0].set.capacity[1]", "must be a number", False),
    (lambda d: d["edits"]["links"][0]["set"].update(capacity=None),
     "edits.links[0].set.capacity", "must be a number, not null", True),
    (lambda d: d["edits"]["links"][0]["set"].update(capacity=[1, 2, 3]),
     "edits.links[0].set.capacity", "must be a value, or [old, new]", True),
    (lambda d: d["edits"]["links"][2]["add"].update(name=7), "edits.links[2].add.name",
     "must be a string", False),
    (lambda d: d["edits"]["links"][2]["add"].update(name="x" * 17), "edits.links[2].add.name",
     "more than the 16 of string[16]", False),
    (lambda d: d["edits"]["links"][0]["set"].update(speed=1), "edits.links[0].set.speed",
     "'speed' is not declared in fields.links", False),
    (lambda d: d["edits"]["links"][0].pop("B"), "edits.links[0]", "lacks 'B'", True),
    (lambda d: d["edits"]["links"][0].update(add={}), "edits.links[0]",
     "one of 'set', 'add' and 'remove'", True),
    (lambda d: d["edits"]["links"][0]["set"].update(lanes=[1, 2]), "edits.links[0].set.lanes",
     "added by the patch", False),
    (lambda d: d["edits"]["links"][1].update(old={}), "edits.links[1]", "unknown key 'old'",
     True),
    (lambda d: d["edits"]["links"][1].update(A=-1), "edits.links[1].A",
     "provisional number in an 'add'", True),
    (lambda d: d["edits"]["links"][2].update(A=-1), "edits.links[2].A",
     "the patch adds no node for", False),
    (lambda d: d["edits"]["links"][1].update(A=2, B=3, nth=1), "edits.links[1]",
     "edits the row that edits.links[0] edits", False),
    (lambda d: d["edits"]["links"][0]["set"].update(capacity=2**53 + 1),
     "edits.links[0].set.capacity", "is not a float64", False),
    (lambda d: d["edits"]["links"][0]["set"].update(capacity="NaN(0x0000000000000001)"),
     "edits.links[0].set.capacity", "must be a number", False),
    (lambda d: d["edits"]["links"][0].update(nth=0), "edits.links[0].nth", "from 1", True),
    (lambda d: d["edits"]["links"][0].update(A=2.5), "edits.links[0].A",
     "must be a whole number, not 2.5", True),
    (lambda d: d["edits"]["links"][0].update(set={}), "edits.links[0].set",
     "at least one field", True),
    (lambda d: d["fields"]["links"].update(capacity="string[0]"), "fields.links.capacity",
     "'numeric', 'string' or 'string[SIZE]'", True),
    (lambda d: d["fields"]["links"].update(lanes={"add": "numeric", "old": "numeric"}),
     "fields.links.lanes", "must be a declaration", True),
    (lambda d: d["fields"]["links"].update(A="numeric"), "fields.links.A",
     "structural column", True),
    (lambda d: d["lookups"][0].update(row=9), "lookups[0].row", "from 0 to 8", True),
    (lambda d: d["lookups"][0].update(set=["NaN", "inf"]), "lookups[0].set[1]",
     "must be a number", True),
    (lambda d: d["lookups"].append(dict(d["lookups"][0])), "lookups[1]",
     "sets the cell of lookups[0] again", False),
    (lambda d: d["header"].update(zones=[0, True]), "header.zones[1]",
     "must be a whole number", True),
    (lambda d: d["header"].update(run_id=7), "header.run_id", "must be a string", True),
]


def mistake_text(mistake):
    if isinstance(mistake, (str, bytes)):
        return mistake
    document = json.loads(json.dumps(GOOD))
    mistake(document)
    return json.dumps(document, ensure_ascii=False)


@pytest.mark.parametrize("mistake, place, problem, _", MISTAKES)
def test_hand_written_mistakes_name_the_file_and_place(tmp_path, mistake, place, problem, _):
    path = tmp_path / "hand.json"
    text = mistake_text(mistake)
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    with pytest.raises(ValueError) as raised:
        korvante.read_patch(path)
    message = str(raised.value)
    assert message.startswith(f"{path}: {place}") and problem in message, message


def test_a_hand_written_patch_applies(town, tmp_path):
    (tmp_path / "hand.json").write_text(json.dumps(GOOD), encoding="utf-8")
    patch = korvante.read_patch(tmp_path / "hand.json")
    result = korvante.apply(town, patch)
    links = result.links.to_numpy()
    assert list(zip(links["A"].tolist(), links["B"].tolist(), links["capacity"].tolist(),
                    links["lanes"].tolist())) == [
        (1, 2, 900.0, 0.0), (2, 3, 1800.0, 2.0), (3, 4, 600.0, 0.0), (4, 1, 600.0, 0.0),
        (1, 3, math.inf, 1.0)]
    assert result.zones == 12 and math.isnan(result.speed[2, 7])


def test_the_shipped_schema_agrees_with_the_reader(town, tmp_path):
    jsonschema = pytest.importorskip("jsonschema")
    validator = jsonschema.Draft202012Validator(korvante.Patch.json_schema())
    validator.check_schema(validator.schema)
    # What the package writes, and a hand-written patch, pass both.
    rng = np.random.default_rng(3)
    base = with_sparse_fields(town, rng)
    written = korvante.diff(base, edited(base, rng)).to_patch(name="r")
    for document in (json.loads(written.to_json()), GOOD):
        validator.validate(document)
    # Every mistake of the structure is refused by both.
    for mistake, place, _, schema_sees in MISTAKES:
        if schema_sees:
            assert not validator.is_valid(json.loads(mistake_text(mistake))), place
