"""Which node fields hold coordinates (named by the caller, or found under common names), and
whether they are longitude and latitude."""

from __future__ import annotations

import numpy as np

from .._tables.table import Floats, Table

# Pairs tried in order; names match in any letter case.
COMMON_PAIRS = [("x", "y"), ("xcoord", "ycoord"), ("x_coord", "y_coord"), ("lon", "lat"),
                ("longitude", "latitude")]
GEOGRAPHIC_NAMES = {("lon", "lat"), ("longitude", "latitude")}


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


def geographic(x_name: str, y_name: str, x: Floats, y: Floats) -> bool:
    """Longitude and latitude: by the fields' names, or by finite values that fit those ranges
    and are not all whole numbers (a small projected grid has whole-numbered nodes).

    Maps measure their scale bar, and ``validate`` its distances, in metres on such
    coordinates, and in the coordinates' own units on any other.
    """
    if (x_name.lower(), y_name.lower()) in GEOGRAPHIC_NAMES:
        return True
    if not len(x):
        return False
    fits = (-180 <= float(x.min()) and float(x.max()) <= 180 and -90 <= float(y.min())
            and float(y.max()) <= 90)
    return bool(fits and not (np.all(x == np.rint(x)) and np.all(y == np.rint(y))))
