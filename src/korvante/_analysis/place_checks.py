"""Checks of where the nodes are: distinct nodes that nearly meet, and links of no length.

Distances are in the coordinates' own units, or in metres on longitude and latitude (decided as
the map decides it). Nodes without finite coordinates are left out: they have findings of their
own. The nearest neighbours come from SciPy's k-d tree.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .._network.coords import coordinate_fields, looks_geographic
from .._tables.convert import quoted
from .._tables.optional import import_optional
from .checks import Finding, flagged, number_text
from .edit import EARTH_RADIUS_M, Mask

if TYPE_CHECKING:
    from .._network.network import Network
    from .._tables.table import Floats
    from .graph_checks import Graph

TREE_LIBRARY = "scipy.spatial"


@dataclass(frozen=True)
class Places:
    """The node coordinates, their fields' names, and whether they are longitude and latitude."""

    x_name: str
    y_name: str
    x: Floats
    y: Floats
    geographic: bool

    def near_text(self, near: float) -> str:
        """``closer than 1 m to another node``, or the distance in the coordinates' units."""
        if self.geographic:
            return f"closer than {number_text(near)} m to another node"
        return (f"closer than {number_text(near)} to another node (in the units of "
                f"{quoted(self.x_name)} and {quoted(self.y_name)})")


def places_of(network: Network) -> Places:
    """The node coordinates; a ValueError when the node table has none."""
    nodes = network.nodes
    x_name, y_name = coordinate_fields(nodes)
    x = np.asarray(nodes[x_name], dtype=np.float64)
    y = np.asarray(nodes[y_name], dtype=np.float64)
    finite = np.isfinite(x) & np.isfinite(y)
    return Places(x_name, y_name, x, y, looks_geographic(x_name, y_name, x[finite], y[finite]))


def place_findings(network: Network, graph: Graph, places: Places, near: float,
                   wanted: frozenset[str]) -> Iterator[Finding]:
    """The findings of near nodes and of links of no length, those of ``wanted``."""
    if "near-nodes" in wanted:
        yield from flagged("near-nodes", "nodes", network.nodes, near_nodes(network, places, near),
                           places.near_text(near))
    if "zero-length" in wanted:
        a, b = graph.a, graph.b
        joined = graph.joined
        same = joined & (np.asarray(network.links["A"]) != np.asarray(network.links["B"]))
        same[same] = ((places.x[a[same]] == places.x[b[same]])
                      & (places.y[a[same]] == places.y[b[same]]))
        yield from flagged("zero-length", "links", network.links, same,
                           "between distinct nodes at one position")


def near_nodes(network: Network, places: Places, near: float) -> Mask:
    """Node rows closer than ``near`` to a node of another number.

    Rows are grouped by position first: a position held by two node numbers is a finding
    already, and the k-d tree then sees each position once, so that a thousand nodes left at
    (0, 0) cost no more than one.
    """
    ids = np.asarray(network.nodes["N"])
    rows = np.flatnonzero(np.isfinite(places.x) & np.isfinite(places.y))
    found = np.zeros(len(ids), dtype=np.bool_)
    if not len(rows):
        return found
    # Sorted as complex numbers, the positions come in order of x, then y: one sort of one
    # array, quicker than a sort on two keys.
    order = rows[np.argsort(places.x[rows] + 1j * places.y[rows])]
    x, y, number = places.x[order], places.y[order], ids[order]
    new_place = np.ones(len(order), dtype=np.bool_)
    new_place[1:] = (x[1:] != x[:-1]) | (y[1:] != y[:-1])
    starts = np.flatnonzero(new_place)
    # A place of two numbers or more: its least and greatest number differ.
    shared = np.minimum.reduceat(number, starts) != np.maximum.reduceat(number, starts)
    points, reach = tree_points(x[starts], y[starts], places.geographic, near)
    spatial = import_optional(TREE_LIBRARY, "checking near-nodes")
    # Unbalanced and not compacted, the tree builds in half the time, and answers as quickly.
    tree = spatial.cKDTree(points, balanced_tree=False, compact_nodes=False)
    # The nearest other place of each (its first neighbour is itself): a bounded search,
    # whatever the number of pairs closer than near. One thread: on two cores, a second makes
    # it slower.
    distances, _ = tree.query(points, k=2, distance_upper_bound=reach)
    close = shared | (distances[:, 1] < reach)
    found[order[close[np.cumsum(new_place) - 1]]] = True
    return found


def tree_points(x: Floats, y: Floats, lon_lat: bool, near: float) -> tuple[Floats, float]:
    """The points for the k-d tree and the distance between them that counts as near: the
    coordinates as they are or, for longitude and latitude, points on the sphere in metres,
    between which the straight chord grows with the distance along the surface."""
    if not lon_lat:
        return np.column_stack([x, y]), near
    lam, phi = np.radians(x), np.radians(y)
    points = EARTH_RADIUS_M * np.column_stack([np.cos(phi) * np.cos(lam),
                                               np.cos(phi) * np.sin(lam), np.sin(phi)])
    chord = 2 * EARTH_RADIUS_M * math.sin(min(near / (2 * EARTH_RADIUS_M), math.pi / 2))
    return points, chord

