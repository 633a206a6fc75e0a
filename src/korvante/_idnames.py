"""Which columns of another tool's tables hold the node ids and the link ends: named by the caller,
or found under the names common tools give them."""

from __future__ import annotations

from collections.abc import Sequence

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
