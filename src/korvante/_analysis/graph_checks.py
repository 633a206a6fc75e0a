"""Checks of the network as a directed graph, each link leading from its A to its B, and of its
zones, the nodes numbered 1 to ``zones``: links that traffic cannot get to or away from, nodes
that trap it or only send it off, nodes no link touches, zones that are missing or cut off.

Nodes are the vertices, a repeated node number standing for its first row; links whose A or B
is not a node have findings of their own and are left out of the graph. The strongly
connected parts come from SciPy's sparse graph routines.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .._tables.optional import import_optional
from .._tables.table import Rows, Table
from .._tables.views import counted
from .checks import SHOWN, Finding, flagged
from .edit import Mask, node_finder

if TYPE_CHECKING:
    from .._network.network import Network

# Zone numbers up to this are looked for among the nodes; a header claiming more zones than any
# model holds would otherwise make a list of billions.
LISTED_ZONES = 2 ** 24
GRAPH_LIBRARY = "scipy.sparse.csgraph"


@dataclass(frozen=True)
class Graph:
    """The network as vertices and arcs: the vertex of each node row (the first row of its
    number) and the vertices of each link's A and B (-1 where an end is not a node)."""

    vertex: Rows
    a: Rows
    b: Rows

    @property
    def size(self) -> int:
        return len(self.vertex)

    @property
    def joined(self) -> Mask:
        """Links whose two ends are nodes: the graph's arcs."""
        result: Mask = (self.a >= 0) & (self.b >= 0)
        return result


def graph_of(network: Network) -> Graph:
    ids = np.asarray(network.nodes["N"])
    find = node_finder(ids)
    return Graph(find(ids), find(np.asarray(network.links["A"])),
                 find(np.asarray(network.links["B"])))


def zone_rows(network: Network) -> Mask:
    ids = np.asarray(network.nodes["N"])
    result: Mask = (ids >= 1) & (ids <= network.zones)
    return result


def main_part(graph: Graph, purpose: str) -> Mask:
    """The vertices of the largest strongly connected part; of parts equally large, the one
    holding the first node row. No vertex at all when no part holds two."""
    csgraph = import_optional(GRAPH_LIBRARY, purpose)
    sparse = import_optional("scipy.sparse", purpose)
    joined = graph.joined
    arcs = sparse.csr_matrix((np.ones(int(joined.sum())), (graph.a[joined], graph.b[joined])),
                             shape=(graph.size, graph.size))
    _, labels = csgraph.connected_components(arcs, directed=True, connection="strong")
    sizes = np.bincount(labels)
    if not len(sizes) or sizes.max() < 2:
        return np.zeros(graph.size, dtype=np.bool_)
    largest = sizes == sizes.max()
    result: Mask = labels == labels[np.argmax(largest[labels])]
    return result


def graph_findings(network: Network, graph: Graph, wanted: frozenset[str]) -> Iterator[Finding]:
    """The findings of the graph and the zones, in the order of their codes."""
    nodes, links = network.nodes, network.links
    main = (main_part(graph, "checking disconnected links and unreachable zones")
            if wanted & {"disconnected", "zone-unreachable"} else None)
    if main is not None and "disconnected" in wanted:
        joined = graph.joined
        outside = joined.copy()
        outside[joined] = ~(main[graph.a[joined]] & main[graph.b[joined]])
        where = (f"with an end outside the largest strongly connected part of the network "
                 f"({int(main.sum())} of {counted(graph.size, 'node')})" if main.any() else
                 "in a network without a strongly connected part (no two of its nodes reach "
                 "each other)")
        yield from flagged("disconnected", "links", links, outside, where)
    if wanted & {"no-way-out", "no-way-in", "unused-node"}:
        yield from way_findings(network, graph, wanted)
    if "zone-missing" in wanted:
        yield from missing_zones(network)
    if main is not None and "zone-unreachable" in wanted:
        yield from flagged(
            "zone-unreachable", "nodes", nodes, zone_rows(network) & ~main[graph.vertex],
            "that cannot reach the largest strongly connected part of the network, or "
            "cannot be reached from it", noun="zone")


def way_findings(network: Network, graph: Graph, wanted: frozenset[str]) -> Iterator[Finding]:
    """Nodes that links enter and none leave, the other way round, and nodes no link touches.
    A link from a node to itself leads nowhere: it is no way in or out, but it touches."""
    nodes = network.nodes
    arcs = graph.joined & (graph.a != graph.b)
    leaving = np.bincount(graph.a[arcs], minlength=graph.size)[graph.vertex] > 0
    entering = np.bincount(graph.b[arcs], minlength=graph.size)[graph.vertex] > 0
    if "no-way-out" in wanted:
        yield from flagged("no-way-out", "nodes", nodes, entering & ~leaving,
                           "that links enter and none leave")
    if "no-way-in" in wanted:
        yield from flagged("no-way-in", "nodes", nodes, leaving & ~entering,
                           "that links leave and none enter")
    if "unused-node" in wanted:
        touched = np.zeros(graph.size, dtype=np.bool_)
        touched[graph.a[graph.a >= 0]] = True
        touched[graph.b[graph.b >= 0]] = True
        # A zone without links is a zone that cannot be reached: that check reports it.
        yield from flagged("unused-node", "nodes", nodes,
                           ~touched[graph.vertex] & ~zone_rows(network),
                           "that no link touches")


def missing_zones(network: Network) -> Iterator[Finding]:
    """The zone numbers that are no node; the finding holds them as its keys (no row holds
    them)."""
    zones = network.zones
    looked_at = min(zones, LISTED_ZONES)
    ids = np.asarray(network.nodes["N"])
    present = np.zeros(looked_at + 1, dtype=np.bool_)
    present[ids[(ids >= 1) & (ids <= looked_at)]] = True
    numbers = (np.flatnonzero(~present[1:]) + 1).astype(np.int32)
    if not len(numbers):
        return
    shown = ", ".join(str(n) for n in numbers[:SHOWN].tolist())
    more = f" and {len(numbers) - SHOWN} more" if len(numbers) > SHOWN else ""
    beyond = (f"; zone numbers above {LISTED_ZONES} are not looked for"
              if zones > LISTED_ZONES else "")
    verb = "is" if len(numbers) == 1 else "are"
    keys = Table._make({"N": numbers}, structural=["N"])
    yield Finding("zone-missing",
                  f"{counted(len(numbers), 'zone number')} of 1 to {zones} {verb} no node: "
                  f"{shown}{more}{beyond}", "nodes", None, np.zeros(0, dtype=np.int64), keys)

