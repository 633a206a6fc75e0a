"""The content of a map: which links are drawn, where, in which colour and order, and what the
legend and the hover say, for a network coloured by a field or for a comparison of two."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ..._analysis.checks import Finding
from ..._network.coords import looks_geographic
from ..._network.segments import Segments, link_segments, node_positions
from ..._tables.strings import StringColumn
from ..colours import (
    NO_VALUE_COLOUR,
    SINGLE_COLOUR,
    ColourMap,
    Colours,
    Connectors,
    Distinct,
    category_palette,
    check_column,
    distinct,
    frequent_values,
    open_ends,
    ramp,
    split_connectors,
    value_order,
    value_range,
)
from .data import FieldBudget, Json, codes, field, quantised, typed

if TYPE_CHECKING:
    from ..._analysis.diff import NetworkDiff
    from ..._network.network import Network
    from ..._tables.table import Rows, Table

# Ramp entries of a numeric field; the palette's last entry is for links without a value.
RAMP_SIZE = 255
# A comparison's colours, in the order they are drawn (the last on top).
STATUS_COLOURS = {"unchanged": NO_VALUE_COLOUR, "removed": "#d62728", "added": "#2ca02c",
                  "changed": "#1f77b4"}
STATUSES = tuple(STATUS_COLOURS)
WHAT_HAPPENS = "they are not drawn"


def hex_colour(rgba: Colours) -> str:
    red, green, blue = (int(round(float(c) * 255)) for c in rgba[:3])
    return f"#{red:02x}{green:02x}{blue:02x}"


@dataclass
class Links:
    """The links of a map in drawing order: their rows in the link table, their colours, and
    the palette and legend those colours come from."""

    rows: Rows  # in the link table, in drawing order
    colour: npt.NDArray[np.uint8]  # palette entry of each
    palette: list[str]
    legend: Json


@dataclass
class NodeLayer:
    """The located nodes of a map (those with finite coordinates) and where each comes from."""

    ids: npt.NDArray[np.int32]
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    x_name: str
    y_name: str

    def bounds(self) -> tuple[float, float, float, float]:
        if not len(self.ids):
            return 0.0, 1.0, 0.0, 1.0
        return (float(self.x.min()), float(self.x.max()), float(self.y.min()),
                float(self.y.max()))

    def geographic(self) -> bool:
        return looks_geographic(self.x_name, self.y_name, self.x, self.y)

    def page(self) -> Json:
        x_low, x_high, y_low, y_high = self.bounds()
        return {"count": len(self.ids), "ids": typed(self.ids.astype(np.int32)),
                "x": typed(quantised(self.x, x_low, x_high)),
                "y": typed(quantised(self.y, y_low, y_high)),
                "bounds": [x_low, x_high, y_low, y_high], "geographic": self.geographic(),
                "coordinates": [self.x_name, self.y_name]}


def located_nodes(network: Network, segments: Segments) -> tuple[NodeLayer, Rows]:
    """The nodes with finite coordinates, and each node row's index among them (-1 if none)."""
    located = segments.located_nodes
    index = np.full(len(located), -1, dtype=np.intp)
    index[located] = np.arange(int(located.sum()))
    layer = NodeLayer(np.asarray(network.nodes["N"])[located], segments.node_x[located],
                      segments.node_y[located], segments.x_name, segments.y_name)
    return layer, index


def link_ends(rows_a: Rows, rows_b: Rows, index: Rows, node_count: int) -> Json:
    kind = codes(np.zeros(0, dtype=np.int64), node_count).dtype
    return {"a": typed(index[rows_a].astype(kind)), "b": typed(index[rows_b].astype(kind))}


def palette_entries(colours: Colours) -> list[str]:
    return [hex_colour(c) for c in colours]


# ---- a network coloured by a field --------------------------------------------------------------

def one_colour(drawn: Rows) -> Links:
    return Links(drawn, np.zeros(len(drawn), dtype=np.uint8), [SINGLE_COLOUR], {"kind": "none"})


def by_value(network: Network, column: str, drawn: Rows, cmap: ColourMap | None,
             vmin: float | None, vmax: float | None) -> Links:
    values = np.asarray(network.links[column], dtype=np.float64)[drawn]
    low, high = value_range(values, vmin, vmax)
    entry = np.full(len(values), RAMP_SIZE, dtype=np.uint8)  # no value
    finite = np.isfinite(values)
    if low is not None and high is not None:
        where = (values[finite] - low) / (high - low) if high > low else np.zeros(finite.sum())
        # Values beyond the range take its end colours.
        entry[finite] = np.rint(np.clip(where, 0.0, 1.0) * (RAMP_SIZE - 1)).astype(np.uint8)
    rank = value_order(values)
    palette = palette_entries(ramp(cmap if cmap is not None else "viridis", RAMP_SIZE,
                                   "explore()")) + [NO_VALUE_COLOUR]
    ends = open_ends(values, low, high)
    legend = {"kind": "ramp", "title": column, "low": low, "high": high,
              "below": ends in ("min", "both"), "above": ends in ("max", "both"),
              "missing": int(np.count_nonzero(~finite))}
    return Links(drawn[rank], entry[rank], palette, legend)


def by_category(values: Distinct, column: str, drawn: Rows, cmap: ColourMap | None,
                categories: int) -> Links:
    found = frequent_values(values, drawn, categories)
    colours = palette_entries(category_palette(cmap, len(found.names), "explore()"))
    entry = np.where(found.place >= 0, found.place, len(found.names)).astype(np.uint8)
    rank = found.order()
    items = [{"label": name or "(empty)", "colour": colour, "count": int(count)}
             for name, colour, count in zip(found.names, colours, found.counts)]
    if found.other_links:
        items.append({"label": f"other ({found.other_values:,} value"
                               f"{'s' * (found.other_values > 1)})",
                      "colour": NO_VALUE_COLOUR, "count": found.other_links})
    return Links(drawn[rank], entry[rank], colours + [NO_VALUE_COLOUR],
                 {"kind": "items", "title": column, "items": items})


def hover_fields(network: Network, links: Rows, nodes: Rows, first: str | None,
                 known: Distinct | None, budget: FieldBudget) -> Json:
    """The fields the hover shows, link fields (the coloured one first, whose distinct values
    may be ``known``) before node fields."""
    names = [f.name for f in network.links.fields]
    if first is not None:
        names.remove(first)
        names.insert(0, first)
    link_entries = [budget.take(name, network.links.column(name), links,
                                known if name == first else None) for name in names]
    node_entries = [budget.take(f.name, network.nodes.column(f.name), nodes)
                    for f in network.nodes.fields]
    return {"links": [e for e in link_entries if e is not None],
            "nodes": [e for e in node_entries if e is not None], "omitted": budget.omitted}


def with_connectors(links: Links, thin: Rows) -> Links:
    """The links with the zone connectors drawn thin beneath them, in the grey of the palette's
    last entry (which a ramp keeps for links without a value and the categories for "other";
    a palette of one colour gets it added), and listed in the legend."""
    if not len(thin):
        return links
    palette = links.palette if len(links.palette) > 1 else [*links.palette, NO_VALUE_COLOUR]
    grey = np.full(len(thin), len(palette) - 1, dtype=np.uint8)
    item = {"label": "zone connectors", "colour": palette[-1], "count": len(thin)}
    legend = dict(links.legend)
    if legend["kind"] == "none":
        legend = {"kind": "items", "items": [{"label": "links", "colour": palette[0],
                                              "count": len(links.rows)}]}
    legend["items"] = [*legend.get("items", []), item]
    return Links(np.concatenate([thin, links.rows]), np.concatenate([grey, links.colour]),
                 palette, legend)


def network_map(network: Network, column: str | None, x: str | None, y: str | None,
                cmap: ColourMap | None, categories: int, vmin: float | None = None,
                vmax: float | None = None, connectors: Connectors = "show") -> Json:
    """The page data of a network, its links coloured by ``column``."""
    check_column(network, column, vmin, vmax, categories)
    segments = link_segments(network, x, y, consequence=WHAT_HAPPENS, stacklevel=3)
    drawn, thin = split_connectors(network, np.flatnonzero(segments.drawable), connectors)
    strings = network.links.column(column) if column is not None else None
    known = distinct(strings) if isinstance(strings, StringColumn) else None
    if column is None:
        links = one_colour(drawn)
    elif known is not None:
        links = by_category(known, column, drawn, cmap, categories)
    else:
        links = by_value(network, column, drawn, cmap, vmin, vmax)
    links = with_connectors(links, thin)
    nodes, index = located_nodes(network, segments)
    located_rows = np.flatnonzero(segments.located_nodes)
    return {
        "nodes": nodes.page(),
        "links": {"count": len(links.rows), **link_ends(segments.rows_a[links.rows],
                                                        segments.rows_b[links.rows], index,
                                                        len(nodes.ids)),
                  "colour": typed(links.colour)},
        "palette": links.palette,
        "legend": links.legend,
        "fields": hover_fields(network, links.rows, located_rows, column, known, FieldBudget()),
    }


# ---- a comparison -------------------------------------------------------------------------------

def check_diff_column(a: Network, b: Network, column: str) -> None:
    if not isinstance(column, str):
        raise TypeError(f"column must be the name of a link field, not {type(column).__name__}")
    names = [f.name for f in b.links.fields]
    names += [f.name for f in a.links.fields if f.name not in names]
    if column not in names:
        raise ValueError(f"column {column!r} is not a link field of either network; the link "
                         f"fields are {', '.join(map(repr, names)) or 'none'}")


def of_field(changes: Table, column: str | None) -> Table:
    """The changed values of one field, or all of them."""
    if column is None or not len(changes):
        return changes
    return changes.take(np.flatnonzero(changes["field"] == column))


def change_table(changes: Table, where: Rows) -> Json:
    """The changed values of the drawn links: each one's link (its place in drawing order),
    field, old and new value, ordered by link."""
    link = where[np.asarray(changes["row_b"], dtype=np.intp)]
    kept = np.flatnonzero(link >= 0)
    rows = kept[np.argsort(link[kept], kind="stable")]
    return {"link": typed(link[rows].astype(np.uint32)),
            **{name: field(name, changes.column(name), rows) for name in ("field", "old", "new")}}


def diff_map(result: NetworkDiff, a: Network, b: Network, column: str | None, x: str | None,
             y: str | None) -> Json:
    """The page data of a comparison: b's links as added, changed or unchanged, and a's
    removed links, each in its colour; the hover lists a changed link's changed values
    (of ``column`` only, when it is given)."""
    if column is not None:
        check_diff_column(a, b, column)
    new = link_segments(b, x, y, consequence=WHAT_HAPPENS, stacklevel=4)
    old = link_segments(a, x, y, consequence=WHAT_HAPPENS, stacklevel=4)
    changes = [of_field(result.links.numeric_changes, column),
               of_field(result.links.string_changes, column)]
    status_b = np.full(len(b.links), STATUSES.index("unchanged"), dtype=np.uint8)
    for table in changes:
        status_b[np.asarray(table["row_b"], dtype=np.intp)] = STATUSES.index("changed")
    status_b[np.asarray(result.links.added_rows, dtype=np.intp)] = STATUSES.index("added")
    removed = np.asarray(result.links.removed_rows, dtype=np.intp)
    removed = removed[old.drawable[removed]]
    drawn_b = np.flatnonzero(new.drawable)

    # b's located nodes, then those of a that b lacks (the ends of removed links).
    nodes_b, index_b = located_nodes(b, new)
    nodes_a, _ = located_nodes(a, old)
    only_a = ~np.isin(nodes_a.ids, nodes_b.ids)
    nodes = NodeLayer(np.concatenate([nodes_b.ids, nodes_a.ids[only_a]]),
                      np.concatenate([nodes_b.x, nodes_a.x[only_a]]),
                      np.concatenate([nodes_b.y, nodes_a.y[only_a]]), new.x_name, new.y_name)
    ends = [np.concatenate([index_b[rows[drawn_b]],
                            node_positions(nodes.ids, np.asarray(a.links[key])[removed])])
            for rows, key in ((new.rows_a, "A"), (new.rows_b, "B"))]

    status = np.concatenate([status_b[drawn_b],
                             np.full(len(removed), STATUSES.index("removed"), dtype=np.uint8)])
    order = np.argsort(status, kind="stable")
    where = np.full(len(b.links), -1, dtype=np.intp)
    where[drawn_b] = np.argsort(order, kind="stable")[:len(drawn_b)]
    counts = np.bincount(status, minlength=len(STATUSES))
    removed_at = int(counts[:STATUSES.index("removed")].sum())
    items = [{"label": name, "colour": STATUS_COLOURS[name], "count": int(counts[i])}
             for i, name in enumerate(STATUSES)]
    return {
        "nodes": nodes.page(),
        "links": {"count": len(status),
                  "a": typed(codes(ends[0][order], len(nodes.ids))),
                  "b": typed(codes(ends[1][order], len(nodes.ids))),
                  "colour": typed(status[order])},
        "palette": [STATUS_COLOURS[name] for name in STATUSES],
        "legend": {"kind": "items", "title": f"changes of {column}" if column else "changes",
                   "items": items[::-1]},
        "fields": {"links": [], "nodes": [], "omitted": []},
        "status": list(STATUSES),
        "wide": [removed_at, removed_at + int(counts[STATUSES.index("removed")])],
        "counts": f"{len(a.links):,} links, {len(a.nodes):,} nodes → {len(b.links):,} links, "
                  f"{len(b.nodes):,} nodes",
        "changes": [change_table(table, where) for table in changes],
    }


# ---- the findings of validate -------------------------------------------------------------------

# A colour for each code, the same on every map, none of them the grey of the sound network.
FINDING_COLOURS = {
    "empty-table": "#c5b0d5", "duplicate-node": "#aec7e8", "missing-a-node": "#ffbb78",
    "missing-b-node": "#ff9896", "self-loop": "#bcbd22", "duplicate-link": "#dbdb8d",
    "nan-value": "#98df8a", "infinite-value": "#9edae5", "disconnected": "#d62728",
    "no-way-out": "#ff7f0e", "no-way-in": "#9467bd", "unused-node": "#8c564b",
    "zone-missing": "#c49c94", "zone-unreachable": "#e377c2", "near-nodes": "#1f77b4",
    "zero-length": "#17becf", "rule": "#2ca02c",
}


def check_findings(network: Network, findings: Sequence[Finding]) -> None:
    """Findings of this network: each row in its table, and holding the keys it held when it
    was found (findings of another network would mark the wrong rows)."""
    if isinstance(findings, Finding) or not isinstance(findings, Sequence):
        raise TypeError("findings must be a list of korvante.Finding (of korvante.validate), not "
                        f"{type(findings).__name__}")
    for finding in findings:
        if not isinstance(finding, Finding):
            raise TypeError(f"findings must hold korvante.Finding only, not "
                            f"{type(finding).__name__}")
        if finding.code not in FINDING_COLOURS:
            raise ValueError(f"findings holds a finding of the unknown code {finding.code!r}")
        table = network.nodes if finding.table == "nodes" else network.links
        rows = np.asarray(finding.rows, dtype=np.intp)
        if len(rows) and (int(rows.max()) >= len(table) or not all(
                np.array_equal(table[key][rows], finding.keys[key])
                for key in finding.keys.column_names)):
            raise ValueError(f"the {finding.code} finding does not match this network's "
                             f"{finding.table}: it was found in another network")


def findings_map(network: Network, findings: Sequence[Finding], x: str | None,
                 y: str | None) -> Json:
    """The page data of a network's findings: the links and nodes of each code in its colour
    over the rest of the network in grey, a legend of the codes and their counts, and the codes
    of each link and node for the hover. A row of several codes takes the colour of the first
    in the legend's order, and is drawn above the rows of later codes."""
    check_findings(network, findings)
    codes = [code for code in FINDING_COLOURS if any(f.code == code for f in findings)]
    segments = link_segments(network, x, y, consequence=WHAT_HAPPENS, stacklevel=3)
    nodes, index = located_nodes(network, segments)
    marks = {side: marked_rows(findings, side, codes, len(getattr(network, side)))
             for side in ("nodes", "links")}

    # Links: the sound ones first in grey (entry 0), beneath the marked nodes, then above them
    # by their first code, the first code drawn last.
    drawn = np.flatnonzero(segments.drawable)
    first = first_codes(marks["links"], len(network.links), len(codes))
    entry = np.where(first[drawn] < len(codes), first[drawn] + 1, 0).astype(np.uint8)
    order = np.argsort(-np.where(entry == 0, len(codes) + 1, entry), kind="stable")
    link_rows, link_colour = drawn[order], entry[order]
    place = np.full(len(network.links), -1, dtype=np.intp)
    place[link_rows] = np.arange(len(link_rows))

    # Nodes with a code and a place, drawn above the links, the first code last.
    node_first = first_codes(marks["nodes"], len(network.nodes), len(codes))
    flagged = np.flatnonzero((node_first < len(codes)) & (index >= 0))
    flagged = flagged[np.argsort(-node_first[flagged], kind="stable")]

    # Rows count once for each code they have; numbers without rows (missing zones) count too.
    counts = [sum(f.count for f in findings if f.code == code and not len(f.rows))
              + sum(int(np.count_nonzero(of == k)) for _, of in marks.values())
              for k, code in enumerate(codes)]
    items = [{"label": code, "colour": FINDING_COLOURS[code], "count": count}
             for code, count in zip(codes, counts)]
    items.append({"label": "no finding", "colour": NO_VALUE_COLOUR,
                  "count": int(np.count_nonzero(link_colour == 0))})
    located_rows = np.flatnonzero(segments.located_nodes)
    return {
        "nodes": nodes.page(),
        "links": {"count": len(link_rows),
                  **link_ends(segments.rows_a[link_rows], segments.rows_b[link_rows], index,
                              len(nodes.ids)),
                  "colour": typed(link_colour),
                  "beneath": int(np.count_nonzero(link_colour == 0))},
        "palette": [NO_VALUE_COLOUR] + [FINDING_COLOURS[code] for code in codes],
        "legend": {"kind": "items", "title": "findings", "items": items},
        "fields": hover_fields(network, link_rows, located_rows, None, None, FieldBudget()),
        "marked": {"node": typed(index[flagged].astype(np.uint32)),
                   "colour": typed((node_first[flagged] + 1).astype(np.uint8))},
        "findings": {"codes": codes, "links": code_table(marks["links"], place),
                     "nodes": code_table(marks["nodes"], index)},
    }


def marked_rows(findings: Sequence[Finding], side: str, codes: list[str],
                count: int) -> tuple[Rows, npt.NDArray[np.uint8]]:
    """Each (row, code) pair of one table's findings, once."""
    parts = [(np.asarray(f.rows, dtype=np.intp), codes.index(f.code)) for f in findings
             if f.table == side]
    rows = np.concatenate([rows for rows, _ in parts] or [np.zeros(0, dtype=np.intp)])
    code = np.concatenate([np.full(len(rows), k, dtype=np.uint8) for rows, k in parts]
                          or [np.zeros(0, dtype=np.uint8)])
    pairs = np.unique(rows.astype(np.int64) * len(FINDING_COLOURS) + code)
    return (pairs // len(FINDING_COLOURS)).astype(np.intp), \
        (pairs % len(FINDING_COLOURS)).astype(np.uint8)


def first_codes(marks: tuple[Rows, npt.NDArray[np.uint8]], count: int,
                none: int) -> npt.NDArray[np.int64]:
    """The first code of each row, ``none`` where it has none."""
    rows, code = marks
    first = np.full(count, none, dtype=np.int64)
    np.minimum.at(first, rows, code)
    return first


def code_table(marks: tuple[Rows, npt.NDArray[np.uint8]], where: Rows) -> Json:
    """The codes of the drawn rows for the hover: each pair's place on the map (its link in
    drawing order, or its located node), sorted, and its code."""
    rows, code = marks
    at = where[rows]
    kept = np.flatnonzero(at >= 0)
    kept = kept[np.lexsort((code[kept], at[kept]))]
    return {"at": typed(at[kept].astype(np.uint32)), "code": typed(code[kept])}
