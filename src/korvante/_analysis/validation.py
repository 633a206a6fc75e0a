"""``korvante.validate``: every check of a network, or those asked for, as findings.

The checks of rows and values (checks.py) need NumPy only; the network as a graph and its zones
(graph_checks.py), where its nodes are (place_checks.py) and the modeller's rules (rules.py)
follow. The strongly connected parts and the nearest nodes need SciPy: without it, the checks
that use them are left out with a warning, or refused with an ImportError when asked for.
"""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Iterable
from typing import TYPE_CHECKING

from .._network.read import as_network
from .._tables.optional import import_optional
from .checks import Finding, findings
from .graph_checks import GRAPH_LIBRARY, graph_findings, graph_of
from .place_checks import TREE_LIBRARY, place_findings, places_of
from .rules import RuleSource, read_rules, rule_findings

if TYPE_CHECKING:
    from .._network.network import Network
    from .._network.sources import Source

# Every code, in the order of the findings.
ROW_CODES = ("empty-table", "duplicate-node", "missing-a-node", "missing-b-node", "self-loop",
             "duplicate-link", "nan-value", "infinite-value")
GRAPH_CODES = ("disconnected", "no-way-out", "no-way-in", "unused-node", "zone-missing",
               "zone-unreachable")
PLACE_CODES = ("near-nodes", "zero-length")
CODES = (*ROW_CODES, *GRAPH_CODES, *PLACE_CODES, "rule")
# The checks that SciPy serves, and the module each needs.
LIBRARIES = {"disconnected": GRAPH_LIBRARY, "zone-unreachable": GRAPH_LIBRARY,
             "near-nodes": TREE_LIBRARY}
# Nodes closer than this are near: a metre on longitude and latitude, a unit of any other
# coordinates (a metre or a foot, as projected coordinates mostly are).
DEFAULT_NEAR = 1.0


def validate(network_or_source: Network | Source, /, *, rules: RuleSource | None = None,
             near: float | None = None, checks: str | Iterable[str] | None = None
             ) -> list[Finding]:
    """The problems of a network (a Network, a path, a bytes-like object or a binary file
    object) that a model would stumble on, as findings; an empty list when there are none.

    Rows and values: ``empty-table``, ``duplicate-node``, ``missing-a-node``,
    ``missing-b-node``, ``self-loop``, ``duplicate-link``, ``nan-value``, ``infinite-value``.
    The network as a directed graph (links from A to B): ``disconnected`` (links with an end
    outside its largest strongly connected part), ``no-way-out`` and ``no-way-in`` (nodes that
    links only enter, or only leave), ``unused-node`` (nodes no link touches); its zones, the
    nodes numbered 1 to ``zones``: ``zone-missing`` (numbers that are no node),
    ``zone-unreachable`` (zones outside that largest part). Where the nodes are:
    ``near-nodes`` (distinct nodes closer than ``near`` to each other; 1 by default, in the
    coordinates' units, or in metres on longitude and latitude) and ``zero-length`` (links
    between distinct nodes at one position), both left out when the node table has no
    coordinates. ``rule``: the rows that break the modeller's ``rules`` (a dict, a list of
    them, or a JSON file of a list; see the guide), one finding per rule.

    ``checks`` names the codes to run (all by default). ``disconnected``,
    ``zone-unreachable`` and ``near-nodes`` need SciPy (the graph extra): without it they are
    left out with a UserWarning, or refused with an ImportError when ``checks`` names them.
    """
    wanted = chosen(checks)
    distance = near_distance(near)
    parsed = read_rules(rules)
    network = as_network(network_or_source, "network_or_source")
    wanted = with_libraries(wanted, asked=checks is not None)
    found = ([finding for finding in findings(network) if finding.code in wanted]
             if wanted & set(ROW_CODES) else [])
    if wanted & {*GRAPH_CODES, *PLACE_CODES}:
        graph = graph_of(network)
        if wanted & set(GRAPH_CODES):
            found += graph_findings(network, graph, wanted)
        if wanted & set(PLACE_CODES):
            try:
                places = places_of(network)
            except ValueError as error:
                if checks is not None:
                    asked = listed([code for code in PLACE_CODES if code in wanted])
                    raise ValueError(f"checking {asked} needs node coordinates: {error}") from None
            else:
                found += place_findings(network, graph, places, distance, wanted)
    if "rule" in wanted:
        found += rule_findings(network, parsed)
    return found


def chosen(checks: str | Iterable[str] | None) -> frozenset[str]:
    if checks is None:
        return frozenset(CODES)
    names = [checks] if isinstance(checks, str) else checks
    try:
        names = list(names)
    except TypeError:
        raise TypeError(f"checks must be a code or a list of codes, not "
                        f"{type(checks).__name__}") from None
    for name in names:
        if name not in CODES:
            raise ValueError(f"checks: {name!r} is not a check; the checks are "
                             f"{', '.join(CODES)}")
    if not names:
        raise ValueError("checks names no check")
    return frozenset(names)


def near_distance(near: float | None) -> float:
    if near is None:
        return DEFAULT_NEAR
    if isinstance(near, bool) or not isinstance(near, numbers.Real):
        raise TypeError(f"near must be a number, not {type(near).__name__}")
    if not (math.isfinite(float(near)) and near > 0):
        raise ValueError(f"near must be a finite distance greater than 0 (got {near!r})")
    return float(near)


def with_libraries(wanted: frozenset[str], asked: bool) -> frozenset[str]:
    """The checks to run: without the library a check needs, an ImportError if the caller
    asked for it by name, else the checks without it and a warning that names them."""
    needing = [code for code in CODES if code in LIBRARIES and code in wanted]
    if not needing:
        return wanted
    purpose = f"checking {listed(needing)}"
    try:
        for module in sorted({LIBRARIES[code] for code in needing}):
            import_optional(module, purpose)
    except ImportError as error:
        if asked:
            raise
        warnings.warn(f"{error}; validate() leaves those checks out", UserWarning,
                      stacklevel=3)
        return wanted - set(needing)
    return wanted


def listed(codes: list[str]) -> str:
    """``a``, ``a and b``, ``a, b and c``."""
    return codes[0] if len(codes) == 1 else f"{', '.join(codes[:-1])} and {codes[-1]}"
