"""Which node fields hold coordinates (named by the caller, or found under common names), and
whether they are longitude and latitude."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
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


# Coordinate fields that hold longitude and latitude by their names alone.
GEOGRAPHIC_NAMES = {("lon", "lat"), ("longitude", "latitude")}


def fit_longitude_latitude(xs: npt.NDArray[np.float64], ys: npt.NDArray[np.float64]) -> bool:
    """Whether every finite coordinate can be a longitude (-180 to 180) and a latitude (-90 to
    90)."""
    xs, ys = xs[np.isfinite(xs)], ys[np.isfinite(ys)]
    return bool(np.all(np.abs(xs) <= 180) and np.all(np.abs(ys) <= 90))


def looks_geographic(x_name: str, y_name: str, xs: npt.NDArray[np.float64],
                     ys: npt.NDArray[np.float64]) -> bool:
    """Longitude and latitude: by the fields' names, or by values that fit those ranges and are
    not all whole numbers (a small projected grid has whole-numbered nodes). xs and ys are the
    coordinates of the nodes that have both.

    Maps measure their scale bar, pictures their aspect, and ``validate`` its distances in
    metres on such coordinates, and in the coordinates' own units on any other.
    """
    if (x_name.lower(), y_name.lower()) in GEOGRAPHIC_NAMES:
        return True
    return bool(len(xs) and fit_longitude_latitude(xs, ys)
                and not (np.all(xs == np.rint(xs)) and np.all(ys == np.rint(ys))))


def east_west_scale(ys: npt.NDArray[np.float64]) -> float:
    """How much shorter a degree of longitude is than one of latitude at the middle latitude of
    the nodes: pictures and maps of longitude and latitude shrink x by it, so that a distance
    looks as long across as up."""
    if not len(ys):
        return 1.0
    middle = (float(ys.min()) + float(ys.max())) / 2
    return max(math.cos(math.radians(middle)), 1e-6)
