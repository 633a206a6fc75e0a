"""Networks as graphs for routing: a networkx MultiDiGraph to explore, or a SciPy sparse matrix
for the fast shortest paths of scipy.sparse.csgraph."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._optional import import_optional
from ._table import Table

if TYPE_CHECKING:
    import networkx
    import scipy.sparse

    from ._network import Network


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


def to_networkx(network: Network, *, weight: str | None = None,
                attributes: bool = True) -> networkx.MultiDiGraph:
    nx = import_optional("networkx", "Network.to_networkx()")
    nodes, links = network.nodes, network.links
    extra = {} if weight is None else {"weight": weight_values(links, weight)}
    graph: networkx.MultiDiGraph = nx.MultiDiGraph()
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
