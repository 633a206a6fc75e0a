"""korvante.validate, its checks of rows and values: each finds exactly its rows, counts them all
and shows the first few."""

from __future__ import annotations

import dataclasses
from collections import Counter

import numpy as np
import pytest

import korvante

NAN, INF = np.nan, np.inf
# The checks of rows and values; the checks of the graph, the zones, the places and the rules
# have tests of their own.
ROWS = ("empty-table", "duplicate-node", "missing-a-node", "missing-b-node", "self-loop",
        "duplicate-link", "nan-value", "infinite-value")


def summary(findings):
    return [(f.code, f.table, f.field, f.rows.tolist()) for f in findings]


@pytest.fixture
def faulty():
    """A network with one problem of each kind, or more."""
    return korvante.Network(
        {"N": [1, 2, 2, 3, 4, 4, 4], "x": np.array([0.0, NAN, 1.0, INF, 2.0, -INF, 3.0]),
         "label": ["a", "b", "c", "d", "e", "f", "g"]},
        {"A": [1, 9, 2, 8, 3, 1, 1, 4], "B": [2, 3, 9, 8, 3, 2, 2, 1],
         "cap": np.array([NAN, 1.0, 2.0, 3.0, NAN, 5.0, 6.0, 7.0]),
         "time": np.ones(8)},
    )


def test_each_check_finds_exactly_its_rows(faulty):
    assert summary(korvante.validate(faulty, checks=ROWS)) == [
        ("duplicate-node", "nodes", None, [1, 2, 4, 5, 6]),
        ("missing-a-node", "links", None, [1, 3]),
        ("missing-b-node", "links", None, [2, 3]),
        ("self-loop", "links", None, [3, 4]),
        ("duplicate-link", "links", None, [0, 5, 6]),
        ("nan-value", "nodes", "x", [1]),
        ("infinite-value", "nodes", "x", [3, 5]),
        ("nan-value", "links", "cap", [0, 4]),
    ]


def test_findings_give_keys_messages_and_counts(faulty):
    found = {f.code + (f.field or ""): f for f in korvante.validate(faulty, checks=ROWS)}
    missing = found["missing-a-node"]
    assert missing.keys.to_numpy()["A"].tolist() == [9, 8]
    assert missing.keys.column_names == ["A", "B"]
    assert found["duplicate-node"].keys["N"].tolist() == [2, 2, 4, 4, 4]
    assert found["infinite-valuex"].count == 2
    assert [f.message for f in found.values()] == [
        "5 nodes share 2 node numbers: rows 1 (N=2), 2 (N=2), 4 (N=4), 5 (N=4), 6 (N=4)",
        "2 links whose A is not a node: rows 1 (A=9, B=3), 3 (A=8, B=8)",
        "2 links whose B is not a node: rows 2 (A=2, B=9), 3 (A=8, B=8)",
        "2 links whose A and B are the same node: rows 3 (A=8, B=8), 4 (A=3, B=3)",
        "3 links share 1 (A, B) pair: rows 0 (A=1, B=2), 5 (A=1, B=2), 6 (A=1, B=2)",
        '1 node with NaN in "x": row 1 (N=2)',
        '2 nodes with an infinite value in "x": rows 3 (N=3), 5 (N=4)',
        '2 links with NaN in "cap": rows 0 (A=1, B=2), 4 (A=3, B=3)',
    ]
    assert repr(missing) == f"<Finding missing-a-node: {missing.message}>"


def test_a_finding_counts_all_its_rows_and_shows_five():
    count = 12
    ids = np.arange(1, count + 1, dtype=np.int32)
    network = korvante.Network({"N": ids}, {"A": ids, "B": ids})
    (loops,) = korvante.validate(network, checks=ROWS)
    assert loops.count == count and loops.rows.tolist() == list(range(count))
    assert loops.message == (f"{count} links whose A and B are the same node: rows 0 (A=1, B=1), "
                             "1 (A=2, B=2), 2 (A=3, B=3), 3 (A=4, B=4), 4 (A=5, B=5) and 7 more")


def test_findings_are_frozen(faulty):
    finding = korvante.validate(faulty, checks=ROWS)[0]
    with pytest.raises(dataclasses.FrozenInstanceError):
        finding.code = "other"
    with pytest.raises(ValueError):
        finding.rows[0] = 99
    assert finding.rows.dtype == np.int64


@pytest.mark.parametrize(
    ("nodes", "links", "expected"),
    [
        ([], [], [("empty-table", "nodes"), ("empty-table", "links")]),
        ([1, 2], [], [("empty-table", "links")]),
        ([], [(1, 2)], [("empty-table", "nodes"), ("missing-a-node", "links"),
                        ("missing-b-node", "links")]),
    ],
)
def test_empty_tables(nodes, links, expected):
    network = korvante.Network(
        {"N": np.array(nodes, dtype=np.int32)},
        {"A": np.array([a for a, _ in links], dtype=np.int32),
         "B": np.array([b for _, b in links], dtype=np.int32)},
    )
    findings = korvante.validate(network, checks=ROWS)
    assert [(f.code, f.table) for f in findings] == expected
    empty = findings[0]
    assert empty.count == 0 and empty.message == f"the {expected[0][1][:-1]} table has no rows"


@pytest.mark.parametrize("seed", range(3))
def test_random_problems_match_a_plain_python_count(seed):
    rng = np.random.default_rng(seed)
    node_ids = rng.integers(1, 400, 300).astype(np.int32)  # some numbers repeat
    a = rng.integers(1, 450, 2000).astype(np.int32)  # some ends are not nodes
    b = rng.integers(1, 450, 2000).astype(np.int32)
    values = rng.choice(np.array([0.0, 1.0, NAN, INF, -INF]), 2000, p=[0.4, 0.4, 0.1, 0.05, 0.05])
    network = korvante.Network({"N": node_ids}, {"A": a, "B": b, "v": values})
    known = set(node_ids.tolist())
    node_counts = Counter(node_ids.tolist())
    pair_counts = Counter(zip(a.tolist(), b.tolist()))
    pairs = list(zip(a.tolist(), b.tolist()))
    expected = [
        ("duplicate-node", [i for i, n in enumerate(node_ids.tolist()) if node_counts[n] > 1]),
        ("missing-a-node", [i for i, (x, _) in enumerate(pairs) if x not in known]),
        ("missing-b-node", [i for i, (_, y) in enumerate(pairs) if y not in known]),
        ("self-loop", [i for i, (x, y) in enumerate(pairs) if x == y]),
        ("duplicate-link", [i for i, p in enumerate(pairs) if pair_counts[p] > 1]),
        ("nan-value", [i for i, v in enumerate(values.tolist()) if v != v]),
        ("infinite-value", [i for i, v in enumerate(values.tolist()) if abs(v) == INF]),
    ]
    assert [(f.code, f.rows.tolist()) for f in korvante.validate(network, checks=ROWS)] == [
        (code, rows) for code, rows in expected if rows]


@pytest.mark.parametrize("name", ["SiouxFalls", "Chicago-Sketch", "Philadelphia", "Sydney"])
def test_real_networks_are_clean_and_a_broken_copy_is_caught(real_network, name):
    network = real_network(name)
    assert korvante.validate(network, checks=ROWS) == []
    links = network.links
    columns = {column: np.array(links[column], copy=True) for column in links.column_names}
    columns["B"][0] = columns["A"][0]
    columns["length"][1] = NAN
    columns["A"][2] = network.nodes["N"].max() + 1
    broken = network.replace(links=columns)
    assert summary(korvante.validate(broken, checks=ROWS)) == [
        ("missing-a-node", "links", None, [2]),
        ("self-loop", "links", None, [0]),
        ("nan-value", "links", "length", [1]),
    ]


def test_sources_are_read(tmp_path, faulty):
    faulty.write(tmp_path / "faulty.net")
    expected = summary(korvante.validate(faulty, checks=ROWS))
    assert summary(korvante.validate(tmp_path / "faulty.net", checks=ROWS)) == expected
    assert summary(korvante.validate(faulty.to_bytes(), checks=ROWS)) == expected


@pytest.mark.parametrize("value", [None, 3, ["a.net"]])
def test_bad_input_is_refused(value):
    with pytest.raises(TypeError, match="network_or_source must be a korvante.Network, a path"):
        korvante.validate(value)
