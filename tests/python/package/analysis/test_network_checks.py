"""korvante.validate, its checks of the network as a graph, of its zones and of where its nodes
are: a small town built to hold each problem once, a sound one, coordinates of both kinds, the
real networks, and what happens without SciPy."""

from __future__ import annotations

import re
import sys
import warnings

import numpy as np
import pytest

import korvante

SCIPY_CHECKS = ("disconnected", "zone-unreachable", "near-nodes")


def scipy_or_skip():
    pytest.importorskip("scipy")


# Node: (x, y). Zones 1 and 2 hang off a square of two-way streets (10 to 13); node 19 sits
# 0.3 from node 11, node 20 on node 13.
NODES = {1: (-50.0, 0.0), 2: (150.0, 100.0), 4: (-50.0, 300.0), 10: (0.0, 0.0),
         11: (100.0, 0.0), 12: (100.0, 100.0), 13: (0.0, 100.0), 14: (200.0, 0.0),
         15: (200.0, 100.0), 16: (0.0, 300.0), 17: (100.0, 300.0), 18: (300.0, 300.0),
         19: (100.0, 0.3), 20: (0.0, 100.0)}
# (A, B, type, speed, kind)
STREETS = [(10, 11), (11, 10), (11, 12), (12, 11), (12, 13), (13, 12), (13, 10), (10, 13),
           (1, 10), (10, 1), (2, 12), (12, 2), (11, 19), (19, 11), (12, 20)]
LINKS = ([(a, b, 2.0, 50.0, "road") for a, b in STREETS]
         + [(20, 13, 2.0, 50.0, "road"),   # of no length
            (11, 14, 1.0, 100.0, "road"),  # into a trap
            (15, 12, 1.0, 30.0, "road"),   # from a source; a motorway at 30
            (16, 17, 2.0, 50.0, "raod"),   # an island, one of its kinds misspelt
            (17, 16, 2.0, 50.0, "road")])
ROW = {(a, b): row for row, (a, b, *_) in enumerate(LINKS)}
NODE_ROW = {n: row for row, n in enumerate(NODES)}
RULES = [{"table": "links", "field": "speed", "min": 80, "max": 130, "where": {"type": [1]}},
         {"table": "links", "field": "kind", "allowed": ["road"], "name": "kinds"}]


def town(nodes=NODES, links=LINKS, zones=4, **names):
    x_name, y_name = names.get("x", "x"), names.get("y", "y")
    return korvante.Network(
        {"N": list(nodes), x_name: [p[0] for p in nodes.values()],
         y_name: [p[1] for p in nodes.values()]},
        {"A": [link[0] for link in links], "B": [link[1] for link in links],
         "type": [link[2] for link in links], "speed": [link[3] for link in links],
         "kind": [link[4] for link in links]},
        zones=zones)


def summary(findings):
    return [(f.code, f.table, f.rows.tolist()) for f in findings]


def test_each_problem_of_the_town_is_found_once():
    scipy_or_skip()
    found = korvante.validate(town(), rules=RULES)
    links = lambda *pairs: sorted(ROW[p] for p in pairs)  # noqa: E731
    nodes = lambda *numbers: sorted(NODE_ROW[n] for n in numbers)  # noqa: E731
    assert summary(found) == [
        ("disconnected", "links", links((11, 14), (15, 12), (16, 17), (17, 16))),
        ("no-way-out", "nodes", nodes(14)),
        ("no-way-in", "nodes", nodes(15)),
        ("unused-node", "nodes", nodes(18)),
        ("zone-missing", "nodes", []),
        ("zone-unreachable", "nodes", nodes(4)),
        ("near-nodes", "nodes", nodes(11, 13, 19, 20)),
        ("zero-length", "links", links((20, 13))),
        ("rule", "links", links((15, 12))),
        ("rule", "links", links((16, 17))),
    ]
    messages = {f.code + str(i): f.message for i, f in enumerate(found)}
    assert list(messages.values()) == [
        "4 links with an end outside the largest strongly connected part of the network "
        "(8 of 14 nodes): rows 16 (A=11, B=14), 17 (A=15, B=12), 18 (A=16, B=17), "
        "19 (A=17, B=16)",
        "1 node that links enter and none leave: row 7 (N=14)",
        "1 node that links leave and none enter: row 8 (N=15)",
        "1 node that no link touches: row 11 (N=18)",
        "1 zone number of 1 to 4 is no node: 3",
        "1 zone that cannot reach the largest strongly connected part of the network, or cannot "
        "be reached from it: row 2 (N=4)",
        '4 nodes closer than 1 to another node (in the units of "x" and "y"): rows 4 (N=11), '
        "6 (N=13), 12 (N=19), 13 (N=20)",
        "1 link between distinct nodes at one position: row 15 (A=20, B=13)",
        '1 link breaks rules[0] ("speed" from 80 to 130 where "type" is 1): row 17 (A=15, B=12)',
        '1 link breaks the rule "kinds" ("kind" one of "road"): row 18 (A=16, B=17)',
    ]
    missing = found[4]
    assert (missing.count, missing.keys["N"].tolist(), missing.field) == (1, [3], None)
    assert [f.field for f in found[-2:]] == ["speed", "kind"]


def test_a_sound_network_has_no_findings():
    sound = {n: NODES[n] for n in (1, 2, 10, 11, 12, 13)}
    links = [link for link in LINKS if link[:2] in STREETS[:12]]
    assert korvante.validate(town(sound, links, zones=2), rules=RULES) == []


def test_checks_runs_only_the_codes_named():
    network = town()
    assert [f.code for f in korvante.validate(network, checks=["no-way-in", "unused-node"])] == \
        ["no-way-in", "unused-node"]
    assert [f.code for f in korvante.validate(network, checks="zone-missing")] == ["zone-missing"]
    assert [f.code for f in korvante.validate(network, checks=["rule"], rules=RULES)] == \
        ["rule", "rule"]


@pytest.mark.parametrize("checks, error, message", [
    (["no-way-in", "no-way"], ValueError, "checks: 'no-way' is not a check; the checks are "
                                          "empty-table, duplicate-node,"),
    ([], ValueError, "checks names no check"),
    (3, TypeError, "checks must be a code or a list of codes, not int"),
])
def test_checks_must_name_known_codes(checks, error, message):
    with pytest.raises(error, match=message):
        korvante.validate(town(), checks=checks)


@pytest.mark.parametrize("near, error, message", [
    (0, ValueError, "near must be a finite distance greater than 0 (got 0)"),
    (-1.0, ValueError, "near must be a finite distance greater than 0"),
    (float("nan"), ValueError, "near must be a finite distance greater than 0"),
    (float("inf"), ValueError, "near must be a finite distance greater than 0"),
    ("1", TypeError, "near must be a number, not str"),
    (True, TypeError, "near must be a number, not bool"),
])
def test_near_must_be_a_distance(near, error, message):
    with pytest.raises(error, match=re.escape(message)):
        korvante.validate(town(), near=near)


# ---- the graph ----------------------------------------------------------------------------------

def test_no_way_out_and_in_follow_the_direction_of_links():
    # A chain 1 → 2 → 3 with a loop on 3: 1 only sends, 3 only receives (its loop leads
    # nowhere); 4's only link ends at a number that is no node.
    network = korvante.Network({"N": [1, 2, 3, 4]}, {"A": [1, 2, 3, 4], "B": [2, 3, 3, 9]})
    found = korvante.validate(network, checks=["no-way-out", "no-way-in", "unused-node"])
    assert summary(found) == [("no-way-out", "nodes", [2]), ("no-way-in", "nodes", [0])]


def test_a_repeated_node_number_is_one_node():
    # Both rows of node 2 are reached and left; neither is unused.
    network = korvante.Network({"N": [1, 2, 2]}, {"A": [1, 2], "B": [2, 1]})
    found = korvante.validate(network, checks=["no-way-out", "no-way-in", "unused-node",
                                                 "duplicate-node"])
    assert summary(found) == [("duplicate-node", "nodes", [1, 2])]


@pytest.mark.parametrize("seed", range(4))
def test_disconnected_links_match_networkx(seed):
    scipy_or_skip()
    networkx = pytest.importorskip("networkx")
    rng = np.random.default_rng(seed)
    count = 60
    a = rng.integers(1, count + 1, 150).astype(np.int32)
    b = rng.integers(1, count + 1, 150).astype(np.int32)
    network = korvante.Network({"N": np.arange(1, count + 1, dtype=np.int32)}, {"A": a, "B": b},
                               zones=8)
    graph = networkx.DiGraph()
    graph.add_nodes_from(range(1, count + 1))
    graph.add_edges_from(zip(a.tolist(), b.tolist()))
    parts = list(networkx.strongly_connected_components(graph))
    largest = max(len(part) for part in parts)
    # Of parts equally large, the one holding the first node.
    main = min((part for part in parts if len(part) == largest), key=min)
    expected = {
        "disconnected": [i for i, (x, y) in enumerate(zip(a.tolist(), b.tolist()))
                         if x not in main or y not in main],
        "zone-unreachable": [n - 1 for n in range(1, 9) if n not in main],
    }
    found = korvante.validate(network, checks=["disconnected", "zone-unreachable"])
    assert {f.code: f.rows.tolist() for f in found} == {
        code: rows for code, rows in expected.items() if rows}


def test_without_a_strongly_connected_part_every_link_is_cut_off():
    scipy_or_skip()
    network = korvante.Network({"N": [1, 2, 3]}, {"A": [1, 2], "B": [2, 3]}, zones=1)
    found = korvante.validate(network, checks=["disconnected", "zone-unreachable"])
    assert summary(found) == [("disconnected", "links", [0, 1]),
                              ("zone-unreachable", "nodes", [0])]
    assert found[0].message == (
        "2 links in a network without a strongly connected part (no two of its nodes reach each "
        "other): rows 0 (A=1, B=2), 1 (A=2, B=3)")


# ---- zones --------------------------------------------------------------------------------------

def test_missing_zones_are_named_by_number():
    network = korvante.Network({"N": [2, 5, 9]}, {"A": [2, 5, 9], "B": [5, 9, 2]}, zones=8)
    (missing,) = korvante.validate(network, checks=["zone-missing"])
    assert missing.keys["N"].tolist() == [1, 3, 4, 6, 7, 8] and missing.count == 6
    assert missing.rows.tolist() == []
    assert missing.message == "6 zone numbers of 1 to 8 are no node: 1, 3, 4, 6, 7 and 1 more"


def test_a_zone_count_beyond_any_model_is_looked_at_in_part():
    network = korvante.Network({"N": [1, 2]}, {"A": [1, 2], "B": [2, 1]}, zones=2 ** 32 - 1)
    (missing,) = korvante.validate(network, checks=["zone-missing"])
    assert missing.count == 2 ** 24 - 2 and missing.keys["N"][:3].tolist() == [3, 4, 5]
    assert missing.message.endswith("; zone numbers above 16777216 are not looked for")


# ---- where the nodes are ------------------------------------------------------------------------

def two_nodes(dx, dy, names=("x", "y"), at=(0.0, 0.0)):
    return korvante.Network(
        {"N": [1, 2], names[0]: [at[0], at[0] + dx], names[1]: [at[1], at[1] + dy]},
        {"A": [1, 2], "B": [2, 1]})


@pytest.mark.parametrize("network, near, expected", [
    # Projected coordinates: distances in their units. Small ones with fractions would fit
    # longitude and latitude, and be taken as such (as the map takes them).
    (two_nodes(0.3, 0.4, at=(1000.0, 2000.0)), None, True),
    (two_nodes(0.75, 1.0, at=(1000.0, 2000.0)), None, False),
    (two_nodes(0.75, 1.0, at=(1000.0, 2000.0)), 1.3, True),
    (two_nodes(0.3, 0.4), 1, False),  # 0.5° apart
    (two_nodes(3.0, 4.0, at=(512000.0, 7000000.0)), 5.5, True),
    (two_nodes(3.0, 4.0, at=(512000.0, 7000000.0)), 5, False),  # 5 apart is not closer than 5
    # Longitude and latitude, by name or by value: metres on the sphere. A metre is 1 / 111195
    # degree of latitude, and twice as many degrees of longitude at 60°.
    (two_nodes(0.0, 0.9 / 111195, ("lon", "lat")), None, True),
    (two_nodes(0.0, 1.1 / 111195, ("lon", "lat")), None, False),
    (two_nodes(1.8 / 111195, 0.0, ("x", "y"), (151.25, 60.5)), None, True),
    (two_nodes(2.2 / 111195, 0.0, ("x", "y"), (151.25, 60.5)), None, False),
    (two_nodes(0.0, 9.0 / 111195, ("longitude", "latitude"), (10.0, 45.0)), 10, True),
    (two_nodes(0.0, 0.0), None, True),
])
def test_near_nodes_by_kind_of_coordinates(network, near, expected):
    scipy_or_skip()
    found = korvante.validate(network, near=near, checks=["near-nodes"])
    assert summary(found) == ([("near-nodes", "nodes", [0, 1])] if expected else [])


def test_near_is_in_metres_on_longitude_and_latitude():
    scipy_or_skip()
    (found,) = korvante.validate(two_nodes(0.0, 0.5 / 111195, ("lon", "lat")),
                                 checks=["near-nodes"], near=0.75)
    assert found.message == "2 nodes closer than 0.75 m to another node: rows 0 (N=1), 1 (N=2)"


def test_nodes_at_one_place_are_found_once_whatever_their_number():
    scipy_or_skip()
    # Five hundred nodes left at (0, 0), one repeated row of a number, and a node without a
    # place; only distinct numbers that nearly meet count.
    count = 500
    ids = np.concatenate([np.arange(1, count + 1), [count + 1, count + 1, count + 2]])
    x = np.concatenate([np.zeros(count), [50.0, 50.0, np.nan]])
    network = korvante.Network({"N": ids.astype(np.int32), "x": x, "y": np.zeros(len(ids))},
                               {"A": ids[:-1].astype(np.int32), "B": ids[1:].astype(np.int32)})
    (found,) = korvante.validate(network, checks=["near-nodes"])
    assert found.rows.tolist() == list(range(count))
    found = korvante.validate(network, checks=["zero-length"])
    assert found[0].rows.tolist() == list(range(count - 1))


def test_place_checks_need_coordinates_only_when_asked_for():
    # Two nodes at one place, but under names that are no coordinates.
    network = korvante.Network({"N": [1, 2], "east": [0.0, 0.0], "north": [0.0, 0.0]},
                               {"A": [1, 2], "B": [2, 1]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # without SciPy, the warning that its checks are left out
        assert korvante.validate(network) == []
    with pytest.raises(ValueError, match="checking zero-length needs node coordinates: no node "
                                         "coordinates found"):
        korvante.validate(network, checks=["zero-length", "no-way-out"])


# ---- the real networks --------------------------------------------------------------------------

@pytest.mark.parametrize("name, zones, expected", [
    ("SiouxFalls", 24, {}),
    ("Chicago-Sketch", 387, {}),
    # The folder's notes: 25 pairs of nodes share their coordinates.
    ("Philadelphia", 1525, {"near-nodes": 50, "zero-length": 38}),
    # The folder's notes: 157 nodes outside the largest strongly connected part (of 32,956), and
    # 10,963 nodes sharing their place with another (coordinates of three decimals).
    ("Sydney", 3264, {"disconnected": 350, "zone-unreachable": 1, "near-nodes": 10963,
                      "zero-length": 10770}),
])
def test_real_networks(real_network, name, zones, expected):
    scipy_or_skip()
    network = real_network(name).replace(zones=zones)
    found = korvante.validate(network)
    assert {f.code: f.count for f in found} == expected
    ids = network.nodes["N"]
    for finding in found:
        if finding.code == "disconnected":
            assert "(32956 of 33113 nodes)" in finding.message
        if finding.code == "near-nodes":
            # Here every near node shares its place exactly with another.
            x, y = network.nodes["x"], network.nodes["y"]
            places = np.unique(np.column_stack([x, y]), axis=0, return_inverse=True,
                               return_counts=True)
            shared = places[2][places[1].reshape(-1)] > 1
            assert finding.rows.tolist() == np.flatnonzero(shared).tolist()
            assert len(np.unique(ids[finding.rows])) == finding.count


# ---- without SciPy ------------------------------------------------------------------------------

@pytest.fixture
def without_scipy(monkeypatch):
    """Imports of SciPy fail, as in an install without the graph extra."""
    for name in ("scipy", "scipy.sparse", "scipy.sparse.csgraph", "scipy.spatial"):
        monkeypatch.setitem(sys.modules, name, None)


def test_without_scipy_its_checks_are_left_out_with_a_warning(without_scipy):
    with pytest.warns(UserWarning) as caught:
        found = korvante.validate(town(), rules=RULES)
    assert [str(w.message) for w in caught] == [
        "checking disconnected, zone-unreachable and near-nodes needs the optional "
        "dependency 'scipy', which is not installed; install it with: pip install "
        "'korvante[graph]'; validate() leaves those checks out"]
    assert [f.code for f in found] == ["no-way-out", "no-way-in", "unused-node", "zone-missing",
                                       "zero-length", "rule", "rule"]


@pytest.mark.parametrize("code", SCIPY_CHECKS)
def test_without_scipy_a_check_asked_for_is_refused(without_scipy, code):
    with pytest.raises(ImportError, match=rf"checking {code} needs the optional dependency "
                                          r"'scipy'.*pip install 'korvante\[graph\]'"):
        korvante.validate(town(), checks=[code, "no-way-in"])
    assert summary(korvante.validate(town(), checks=["no-way-in"])) == [
        ("no-way-in", "nodes", [NODE_ROW[15]])]
