"""Node ids of another tool's tables: which columns hold them (named by the caller, or found under
the names common tools give them), and the node numbers made for them."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._tables.convert import MAX_ID
from . import exact_csv

Ids = npt.NDArray[np.int32]

SOURCE_ID = "source_id"
RENUMBER_HINT = (f"pass renumber=True to number the nodes 1, 2, ... and keep these ids in the "
                 f"node field {SOURCE_ID!r}")

# Names match in any letter case; the first present wins.
NODE_ID_NAMES = ("n", "node", "node_id", "id")
LINK_END_NAMES = (("a", "b"), ("a_node", "b_node"), ("from", "to"), ("from_node", "to_node"),
                  ("from_node_id", "to_node_id"), ("init_node", "term_node"), ("u", "v"))


def named(names: Sequence[str], given: str | None, option: str, what: str) -> str | None:
    """A column the caller names, which must be there."""
    if given is None:
        return None
    if given not in names:
        raise ValueError(f"{option}={given!r} names no column of the {what}; its "
                         f"columns are {', '.join(map(repr, names)) or 'none'}")
    return given


def node_id_column(names: Sequence[str], given: str | None, what: str = "node table"
                   ) -> str | None:
    """The node id column: the one given, or the first of the common names present (None when
    there is none)."""
    found = named(names, given, "node_id", what)
    if found is not None:
        return found
    by_lower = {name.lower(): name for name in reversed(names)}
    return next((by_lower[n] for n in NODE_ID_NAMES if n in by_lower), None)


def link_end_columns(names: Sequence[str], a_node: str | None, b_node: str | None,
                     what: str = "link table") -> tuple[str, str] | None:
    """The columns of the link ends: the ones given, or the first common pair present."""
    a = named(names, a_node, "a_node", what)
    b = named(names, b_node, "b_node", what)
    if a is not None and b is not None:
        return a, b
    by_lower = {name.lower(): name for name in reversed(names)}
    for a_name, b_name in LINK_END_NAMES:
        if a_name in by_lower and b_name in by_lower:
            return a or by_lower[a_name], b or by_lower[b_name]
    if a is not None or b is not None:
        missing = "b_node" if a is not None else "a_node"
        raise ValueError(f"the {what} has no common column for the other link end; name it "
                         f"with {missing}=")
    return None


def no_link_ends(what: str) -> ValueError:
    pairs = ", ".join(f"{a}/{b}" for a, b in LINK_END_NAMES)
    return ValueError(f"the {what} has no link end columns under a common name ({pairs}, in "
                      f"any case); name them with a_node= and b_node=")


# ---- node numbers for other ids -----------------------------------------------------------------

def numbered(node_ids: npt.NDArray[Any], ends: Sequence[npt.NDArray[Any]], *, renumber: bool,
             labels: Sequence[str]) -> tuple[Ids, list[Ids], npt.NDArray[Any] | None]:
    """Node numbers for the node ids and link ends of another tool's data.

    Ids that are whole numbers from 1 to 2**31-1 are kept; any others are refused unless
    ``renumber``, which numbers the distinct node ids 1, 2, ... in order of first appearance and
    returns them (for the node field ``source_id``). ``labels`` names the node id column and the
    two end columns in messages.
    """
    if not renumber:
        return (valid_ids(node_ids, labels[0]),
                [valid_ids(end, label) for end, label in zip(ends, labels[1:])], None)
    node_ids, *ends = of_one_kind([np.asarray(node_ids), *map(np.asarray, ends)])
    distinct, first, inverse = np.unique(node_ids, return_index=True, return_inverse=True)
    if len(distinct) > MAX_ID:
        raise ValueError(f"{len(distinct):,} nodes are more than a network can number")
    rank = np.empty(len(distinct), dtype=np.int32)
    rank[np.argsort(first, kind="stable")] = np.arange(1, len(distinct) + 1, dtype=np.int32)
    numbers = []
    for end, label in zip(ends, labels[1:]):
        at = np.minimum(np.searchsorted(distinct, end), max(len(distinct) - 1, 0))
        missing = distinct[at] != end if len(distinct) else np.ones(len(end), dtype=bool)
        if np.any(missing):
            row = int(np.flatnonzero(missing)[0])
            raise ValueError(f"{label} holds {plain(end[row])!r} in row {row}, which is not a "
                             "node id")
        numbers.append(rank[at])
    return rank[inverse.reshape(-1)], numbers, np.asarray(node_ids)


def numbered_tables(nodes: dict[str, Any], links: dict[str, Any], names: Sequence[str], *,
                    renumber: bool, files: Sequence[str]) -> tuple[dict[str, Any], dict[str, Any]]:
    """Another tool's node and link columns with node numbers in the id columns ``names`` (node
    id, A, B; see ``numbered``) and, when renumbered, the original ids in the node field
    ``source_id`` after the id column. ``files`` names the two tables in messages."""
    id_name, a_name, b_name = names
    node_ids, (a_numbers, b_numbers), source = numbered(
        id_values(nodes[id_name]), [id_values(links[a_name]), id_values(links[b_name])],
        renumber=renumber, labels=[f"{files[0]} column {id_name!r}",
                                   f"{files[1]} column {a_name!r}", f"{files[1]} column {b_name!r}"])
    nodes, links = dict(nodes), dict(links)
    nodes[id_name], links[a_name], links[b_name] = node_ids, a_numbers, b_numbers
    if source is None:
        return nodes, links
    if SOURCE_ID in nodes:
        raise ValueError(f"{files[0]} has a column {SOURCE_ID!r}, where renumber=True keeps the "
                         "original ids; rename it first")
    return {id_name: nodes.pop(id_name), SOURCE_ID: source, **nodes}, links


def id_values(column: Any) -> npt.NDArray[Any]:
    """An id column as NumPy: numbers as they are, text (of a CSV or Arrow column) as str."""
    if isinstance(column, np.ndarray):
        return column
    if hasattr(column, "to_numpy") and hasattr(column, "type"):  # a pyarrow column
        return np.asarray(column.to_numpy(zero_copy_only=False))
    return np.array(exact_csv.backend().to_list(column), dtype=object)


def of_one_kind(columns: list[npt.NDArray[Any]]) -> list[npt.NDArray[Any]]:
    """Id columns comparable with each other: when some hold text, numbers become text too
    (whole numbers without a decimal point, as another tool would have written them)."""
    if all(c.dtype.kind != "O" for c in columns) or all(c.dtype.kind == "O" for c in columns):
        return columns
    texts = []
    for column in columns:
        if column.dtype.kind in "iuf":
            whole = np.isfinite(column) & (column == np.round(column))
            as_int = np.where(whole, column, 0).astype(np.int64).astype(str)
            column = np.where(whole, as_int, column.astype(str)).astype(object)
        texts.append(column)
    return texts


def plain(value: Any) -> Any:
    """A NumPy scalar as the Python value it holds (for messages)."""
    return value.item() if isinstance(value, np.generic) else value


def valid_ids(values: npt.NDArray[Any], label: str) -> Ids:
    """Ids that are node numbers already, as int32; others refused with the way to renumber."""
    array = np.asarray(values)
    if array.dtype.kind in "iu":
        bad = (array < 1) | (array > MAX_ID)
    elif array.dtype.kind == "f":
        bad = ~np.isfinite(array) | (array != np.round(array)) | (array < 1) | (array > MAX_ID)
    else:
        bad = np.ones(len(array), dtype=bool)
    if bad.any():
        row = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{label} holds {plain(array[row])!r} in row {row}, which is not a node "
                         f"number (a whole number from 1 to {MAX_ID}); {RENUMBER_HINT}")
    return array.astype(np.int32)
