"""Which node fields hold coordinates: named by the caller, or found under common names."""

from __future__ import annotations

from collections.abc import Sequence

from .._tables.table import Table

# Pairs tried in order; names match in any letter case.
COMMON_PAIRS = [("x", "y"), ("xcoord", "ycoord"), ("x_coord", "y_coord"), ("lon", "lat"),
                ("longitude", "latitude")]


def coordinate_fields(nodes: Table, x: str | None = None, y: str | None = None) -> tuple[str, str]:
    """The names of the node fields holding the x and y coordinates.

    Each name the caller gives must be a numeric field; a name left out is found among the common
    pairs (X/Y, XCOORD/YCOORD, X_COORD/Y_COORD, LON/LAT, LONGITUDE/LATITUDE, in any case).
    """
    numeric = [f.name for f in nodes.fields if f.type == "numeric"]
    for name, option in ((x, "x"), (y, "y")):
        if name is not None and name not in numeric:
            kind = "is not a numeric node field" if name in nodes else "is not a node field"
            raise ValueError(f"{option}={name!r} {kind}; the numeric node fields are "
                             f"{', '.join(map(repr, numeric)) or 'none'}")
    return found_coordinates(numeric, x, y)


def found_coordinates(numeric: Sequence[str], x: str | None = None,
                      y: str | None = None) -> tuple[str, str]:
    """coordinate_fields over the names of the numeric node fields (a file's header, say),
    taking the names the caller gives as they are."""
    if x is not None and y is not None:
        return x, y
    by_lower = {name.lower(): name for name in reversed(numeric)}
    for x_name, y_name in COMMON_PAIRS:
        if x_name in by_lower and y_name in by_lower:
            found = (by_lower[x_name], by_lower[y_name])
            return (x or found[0], y or found[1])
    raise ValueError(
        "no node coordinates found: the node table has no numeric fields named X/Y, "
        "XCOORD/YCOORD, X_COORD/Y_COORD, LON/LAT or LONGITUDE/LATITUDE (in any case); name them "
        "with x= and y="
    )
