"""Networks as graphs for routing: a networkx MultiDiGraph to explore, or a SciPy sparse matrix
for the fast shortest paths of scipy.sparse.csgraph."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._network.network import Network
from .._tables.optional import import_optional
from .ids import SOURCE_ID, numbered

if TYPE_CHECKING:
    import networkx
    import scipy.sparse

    from .._tables.table import Table


def weight_values(links: Table, weight: str) -> npt.NDArray[np.float64]:
    """The numeric link field that weights the graph's edges."""
    numeric = [f.name for f in links.fields if f.type == "numeric"]
    if weight not in numeric:
        strings = [f.name for f in links.fields if f.type == "string"]
        kind = "is a string field" if weight in strings else "is not a link field"
        raise ValueError(f"weight={weight!r} {kind}; the numeric link fields are "
                         f"{', '.join(map(repr, numeric)) or 'none'}")
    values: npt.NDArray[np.float64] = links.column(weight)  # type: ignore[assignment]
    return values


def row_dicts(table: Table, names: list[str], extra: dict[str, Any]) -> list[dict[str, Any]]:
    """One dict per row of the named columns, then the extra columns (which win on a clash)."""
    columns = {name: table[name].tolist() for name in names}
    columns.update({name: values.tolist() for name, values in extra.items()})
    if not columns:
        return [{} for _ in range(len(table))]
    keys = list(columns)
    return [dict(zip(keys, values)) for values in zip(*columns.values())]


def to_networkx(network: Network, *, weight: str | None = None, attributes: bool = True,
                crs: Any = None) -> networkx.MultiDiGraph:
    nx = import_optional("networkx", "Network.to_networkx()")
    nodes, links = network.nodes, network.links
    extra = {} if weight is None else {"weight": weight_values(links, weight)}
    graph: networkx.MultiDiGraph = nx.MultiDiGraph()
    if crs is not None:
        # Where osmnx (graph_to_gdfs, nearest_nodes) and other tools look for it.
        graph.graph["crs"] = crs
    node_names = [f.name for f in nodes.fields] if attributes else []
    graph.add_nodes_from(zip(nodes["N"].tolist(), row_dicts(nodes, node_names, {})))
    link_names = [f.name for f in links.fields] if attributes else []
    graph.add_edges_from(zip(links["A"].tolist(), links["B"].tolist(),
                             row_dicts(links, link_names, extra)))
    return graph


def to_csgraph(network: Network,
               weight: str) -> tuple[scipy.sparse.csr_array, npt.NDArray[np.int32]]:
    sparse = import_optional("scipy.sparse", "Network.to_csgraph()")
    links = network.links
    values = weight_values(links, weight)
    broken = np.isnan(values)
    if broken.any():
        row = int(np.flatnonzero(broken)[0])
        raise ValueError(f"the link field {weight!r} is NaN in row {row} ({broken.sum()} rows in "
                         "all); every link needs a weight for shortest paths")
    node_ids = np.unique(np.concatenate([network.nodes["N"], links["A"], links["B"]]))
    starts = np.searchsorted(node_ids, links["A"])
    ends = np.searchsorted(node_ids, links["B"])
    # Parallel links: sorted by weight within each (start, end) pair, the first is kept.
    order = np.lexsort((values, ends, starts))
    starts, ends, values = starts[order], ends[order], values[order]
    first = np.ones(len(order), dtype=bool)
    first[1:] = (starts[1:] != starts[:-1]) | (ends[1:] != ends[:-1])
    size = len(node_ids)
    matrix = sparse.csr_array((values[first], (starts[first], ends[first])), shape=(size, size))
    return matrix, node_ids


def from_networkx(graph: Any, /, *, x: str = "x", y: str = "y",
                  renumber: bool = False) -> Network:
    """A network from a networkx DiGraph or MultiDiGraph, such as the road graphs of
    OpenStreetMap tools: a node per graph node, a link per edge in the graph's edge order;
    needs the ``graph`` extra.

    Node attributes become node fields and edge attributes link fields (numbers, NaN where an
    item lacks one; or strings, "" where it lacks one); an attribute holding anything else (a
    list, a geometry) is refused, named. The node attributes named ``x`` and ``y`` become the
    fields ``x`` and ``y``. Node ids that are not whole numbers from 1 to 2**31-1 are refused
    unless ``renumber=True`` (see ``from_geopandas``).
    """
    nx = import_optional("networkx", "from_networkx()")
    if not isinstance(graph, nx.Graph):
        raise TypeError(f"graph must be a networkx DiGraph or MultiDiGraph, not "
                        f"{type(graph).__name__}")
    if not graph.is_directed():
        raise TypeError("graph is undirected; a network's links have a direction: pass "
                        "graph.to_directed() for a link each way")
    node_ids, node_data = zip(*graph.nodes(data=True)) if len(graph) else ((), ())
    edges = list(graph.edges(data=True))
    a_ids, b_ids = ([edge[i] for edge in edges] for i in (0, 1))
    nodes = attribute_columns(list(node_data), "node", renames={x: "x", y: "y"})
    for name, attribute in (("x", x), ("y", y)):
        if any(isinstance(v, str) for v in nodes.get(name, [])):
            raise TypeError(f"the node attribute {attribute!r} holds text; coordinates must be "
                            "numbers")
    links = attribute_columns([edge[2] for edge in edges], "edge", renames={})
    ids, (a_numbers, b_numbers), source = numbered(
        id_array(list(node_ids)), [id_array(a_ids), id_array(b_ids)], renumber=renumber,
        labels=["the graph's list of nodes", "the list of edge sources",
                "the list of edge targets"])
    if source is not None:
        if SOURCE_ID in nodes:
            raise ValueError(f"the nodes have an attribute {SOURCE_ID!r}, where renumber=True "
                             "keeps the original ids; rename it first")
        nodes = {SOURCE_ID: source.tolist(), **nodes}
    for attributes, reserved in ((nodes, ("N",)), (links, ("A", "B"))):
        clash = next((name for name in reserved if name in attributes), None)
        if clash is not None:
            raise ValueError(f"the attribute {clash!r} has the name of a structural column; "
                             "rename it first")
    return Network({"N": ids, **nodes}, {"A": a_numbers, "B": b_numbers, **links},
                   null_to_nan=True)


def id_array(values: list[Any]) -> npt.NDArray[Any]:
    """Node ids as an array: numbers as numbers, anything else as Python objects."""
    if all(isinstance(v, NUMBER) and not isinstance(v, bool) for v in values):
        return np.array(values) if values else np.zeros(0, dtype=np.int64)
    if all(isinstance(v, str) for v in values):
        return np.array(values, dtype=object)
    odd = next((v for v in values if not isinstance(v, (str, *NUMBER)) or isinstance(v, bool)),
               None)
    if odd is None:
        raise TypeError("the graph's node ids mix numbers and strings; pass renumber=True with "
                        "ids of one kind (convert them with networkx.relabel_nodes)")
    raise TypeError(f"the graph has a node {odd!r} of type {type(odd).__name__}; node ids must "
                    "be numbers or strings")


NUMBER = (int, float, np.integer, np.floating)


def attribute_columns(items: list[dict[str, Any]], kind: str,
                      renames: dict[str, str]) -> dict[str, list[Any]]:
    """One column per attribute, in order of first appearance: numbers (None, then NaN, where an
    item lacks the attribute) or strings ("" where it lacks it)."""
    names = list(dict.fromkeys(name for item in items for name in item))
    columns: dict[str, list[Any]] = {}
    for name in names:
        values = [item.get(name) for item in items]
        present = [v for v in values if v is not None]
        text = bool(present) and isinstance(present[0], str)
        odd = next((i for i, v in enumerate(values) if v is not None and (
            not isinstance(v, (str, *NUMBER)) or isinstance(v, str) != text)), None)
        if odd is not None:
            value = values[odd]
            raise TypeError(f"the {kind} attribute {name!r} holds {value!r} (a "
                            f"{type(value).__name__}) at {kind} {odd}; attributes must be "
                            f"numbers or strings, every value of one attribute of one kind")
        columns[renames.get(name, name)] = ["" if v is None else v for v in values] if text \
            else values
    return columns
