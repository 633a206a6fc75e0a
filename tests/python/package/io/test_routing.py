"""Networks as graphs: networkx MultiDiGraphs and SciPy sparse matrices for shortest paths."""

from __future__ import annotations

import sys

import numpy as np
import pytest

import korvante
from pkgdata import real_bytes


@pytest.fixture
def network():
    # Two parallel links 1 -> 2, a link to node 9 which the node table lacks, and a loop.
    return korvante.Network(
        {"N": [3, 1, 2], "x": [0.0, 1.0, 2.0], "kind": ["zone", "junction", "junction"]},
        {"A": [1, 1, 2, 2, 3], "B": [2, 2, 3, 9, 3], "time": [4.0, 2.5, 1.0, 7.0, 0.0],
         "name": ["High St", "Bypass", "Mill Rd", "Quay", "Loop"]},
    )


def test_networkx_graph_has_every_node_and_link(network):
    pytest.importorskip("networkx")
    graph = network.to_networkx(weight="time")
    assert sorted(graph.nodes) == [1, 2, 3, 9]
    assert graph.nodes[3] == {"x": 0.0, "kind": "zone"}
    assert graph.nodes[9] == {}
    assert graph.number_of_edges() == 5
    assert sorted(d["time"] for d in graph[1][2].values()) == [2.5, 4.0]
    assert graph.edges[2, 3, 0] == {"time": 1.0, "name": "Mill Rd", "weight": 1.0}
    assert graph.has_edge(3, 3)
    # The coordinate reference system, given, where osmnx and others look for it.
    assert "crs" not in graph.graph
    assert network.to_networkx(crs="EPSG:3112").graph == {"crs": "EPSG:3112"}


def test_networkx_graph_without_attributes(network):
    pytest.importorskip("networkx")
    bare = network.to_networkx(attributes=False)
    assert bare.number_of_edges() == 5
    assert all(data == {} for _, _, data in bare.edges(data=True))
    assert all(data == {} for _, data in bare.nodes(data=True))
    weighted = network.to_networkx(weight="time", attributes=False)
    assert sorted(d for _, _, d in weighted.edges(data="weight")) == [0.0, 1.0, 2.5, 4.0, 7.0]


def test_a_weight_field_wins_over_a_field_named_weight():
    pytest.importorskip("networkx")
    network = korvante.Network({"N": [1, 2]}, {"A": [1], "B": [2], "weight": [5.0], "t": [2.0]})
    assert network.to_networkx(weight="t").edges[1, 2, 0] == {"weight": 2.0, "t": 2.0}


def test_csgraph_keeps_the_smallest_of_parallel_links(network):
    pytest.importorskip("scipy")
    matrix, node_ids = network.to_csgraph("time")
    assert node_ids.tolist() == [1, 2, 3, 9]
    assert node_ids.dtype == np.int32
    dense = matrix.toarray()
    assert dense[0, 1] == 2.5 and dense[1, 2] == 1.0 and dense[1, 3] == 7.0
    assert matrix.nnz == 4  # the loop's weight of zero is an edge too
    assert matrix[[2], [2]].tolist() == [0.0]


def test_shortest_paths_agree_with_networkx(networks_dir):
    pytest.importorskip("scipy")
    nx = pytest.importorskip("networkx")
    from scipy.sparse.csgraph import dijkstra

    network = korvante.read_network(real_bytes(networks_dir, "SiouxFalls"))
    matrix, node_ids = network.to_csgraph("free_flow_time")
    times = dijkstra(matrix, indices=np.searchsorted(node_ids, 1))
    expected = nx.single_source_dijkstra_path_length(
        network.to_networkx(weight="free_flow_time"), 1)
    assert {int(n): t for n, t in zip(node_ids, times)} == pytest.approx(expected)
    assert np.isfinite(times).all() and times.max() > 0


@pytest.mark.parametrize(("weight", "message"), [
    ("nope", "weight='nope' is not a link field; the numeric link fields are 'time'"),
    ("name", "weight='name' is a string field"),
    ("A", "weight='A' is not a link field"),
])
@pytest.mark.parametrize("method", ["to_networkx", "to_csgraph"])
def test_weight_that_is_not_a_numeric_field(network, method, weight, message):
    pytest.importorskip("networkx" if method == "to_networkx" else "scipy")
    convert = getattr(network, method)
    with pytest.raises(ValueError, match=message):
        convert(weight=weight) if method == "to_networkx" else convert(weight)


def test_csgraph_refuses_nan_weights():
    pytest.importorskip("scipy")
    network = korvante.Network({"N": [1, 2]}, {"A": [1, 2, 1], "B": [2, 1, 1],
                                               "t": np.array([1.0, np.nan, np.nan])})
    with pytest.raises(ValueError, match="'t' is NaN in row 1 \\(2 rows in all\\)"):
        network.to_csgraph("t")


@pytest.mark.parametrize(("module", "method", "args"), [
    ("networkx", "to_networkx", ()), ("scipy", "to_csgraph", ("time",))])
def test_missing_library_names_the_extra(network, monkeypatch, module, method, args):
    monkeypatch.setitem(sys.modules, module, None)
    monkeypatch.setitem(sys.modules, f"{module}.sparse", None)
    with pytest.raises(ImportError, match=r"pip install 'korvante\[graph\]'"):
        getattr(network, method)(*args)
