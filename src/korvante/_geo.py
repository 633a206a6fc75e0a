"""Maps: node points and link lines as GeoDataFrames, and GIS files written from them."""

from __future__ import annotations

import os
import warnings
from contextlib import ExitStack
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ._network import Network
from ._optional import import_optional
from ._output import replaced_file
from ._segments import link_segments

if TYPE_CHECKING:
    import geopandas

# GDAL driver of each file extension (in any case), and whether the driver keeps both layers in
# one file (else NAME.nodes.EXT and NAME.links.EXT).
FORMATS = {".gpkg": ("GPKG", True), ".geojson": ("GeoJSON", False), ".fgb": ("FlatGeobuf", False)}
# FlatGeobuf's spatial index reorders the features and refuses a feature without geometry: the
# rows are written in table order, each link kept, without the index.
LAYER_OPTIONS = {"FlatGeobuf": {"SPATIAL_INDEX": "NO"}}


def to_geopandas(network: Network, *, x: str | None, y: str | None, crs: Any,
                 stacklevel: int) -> tuple[geopandas.GeoDataFrame, geopandas.GeoDataFrame]:
    """The node and link tables as GeoDataFrames (see ``Network.to_geopandas``)."""
    gpd = import_optional("geopandas", "to_geopandas()")
    shapely = import_optional("shapely", "to_geopandas()")
    segments = link_segments(network, x, y, consequence="they get an empty geometry",
                             stacklevel=stacklevel)
    located = segments.located_nodes
    if not located.all():
        unlocated = len(located) - int(np.count_nonzero(located))
        warnings.warn(
            f"{unlocated:,} of {len(located):,} nodes have an {segments.x_name!r} or "
            f"{segments.y_name!r} that is not finite; they get an empty geometry",
            UserWarning, stacklevel=stacklevel,
        )
    points = shapely.empty(len(located), geom_type=shapely.GeometryType.POINT)
    points[located] = shapely.points(segments.node_x[located], segments.node_y[located])
    drawable = segments.drawable
    ends = np.stack([
        np.column_stack([segments.x0[drawable], segments.y0[drawable]]),
        np.column_stack([segments.x1[drawable], segments.y1[drawable]]),
    ], axis=1)
    lines = shapely.empty(len(drawable), geom_type=shapely.GeometryType.LINESTRING)
    lines[drawable] = shapely.linestrings(ends)

    def frame(table: Any, geometry: Any) -> geopandas.GeoDataFrame:
        if "geometry" in table:
            raise ValueError("a field named 'geometry' would clash with the geometry column of "
                             "the GeoDataFrame; rename it first")
        data = table.to_pandas()
        result: geopandas.GeoDataFrame = gpd.GeoDataFrame(data, geometry=geometry, crs=crs)
        result.attrs = dict(data.attrs)  # the declared string sizes (older geopandas drops them)
        return result

    return frame(network.nodes, points), frame(network.links, lines)


def gis_format(path: Path) -> tuple[str, bool]:
    """The GDAL driver for a path's extension, and whether it keeps both layers in one file."""
    try:
        return FORMATS[path.suffix.lower()]
    except KeyError:
        raise ValueError(
            f"cannot tell the GIS format of {str(path)!r}: its extension must be .gpkg "
            "(GeoPackage), .geojson (GeoJSON) or .fgb (FlatGeobuf)"
        ) from None


def gis_outputs(target: Path) -> dict[Path, tuple[str, ...]]:
    """The files export_gis writes for a target path, each with the layers it holds."""
    _, one_file = gis_format(target)
    if one_file:
        return {target: ("nodes", "links")}
    stem, extension = target.name[: -len(target.suffix)], target.suffix
    return {target.with_name(f"{stem}.{layer}{extension}"): (layer,) for layer in ("nodes", "links")}


def export_gis(network: Network, path: str | os.PathLike[str], /, *, x: str | None = None,
               y: str | None = None, crs: Any = None) -> list[Path]:
    """Writes the nodes as points and the links as straight lines to a GIS file; returns the
    files written.

    The format follows the extension: ``.gpkg`` writes one GeoPackage with the layers ``nodes``
    and ``links``; ``.geojson`` and ``.fgb`` write two files, ``NAME.nodes.EXT`` and
    ``NAME.links.EXT``. ``x``, ``y`` and ``crs`` are those of ``Network.to_geopandas``. Each file
    is written under a temporary name beside its target and renamed into place once all are
    complete, so that nothing is left behind by a failure and an existing file is only ever
    replaced by a complete one (a symbolic link stays, and its target is replaced). Needs the
    ``geo`` extra.
    """
    target = Path(os.fspath(path))
    driver, _ = gis_format(target)
    pyogrio = import_optional("pyogrio", "export_gis()")
    frames = dict(zip(("nodes", "links"), to_geopandas(network, x=x, y=y, crs=crs, stacklevel=3)))
    outputs = {final: {layer: frames[layer] for layer in layers}
               for final, layers in gis_outputs(target).items()}
    with ExitStack() as outputs_in_place:
        for final, layers in outputs.items():
            staged = outputs_in_place.enter_context(replaced_file(str(final)))
            for layer, frame in layers.items():
                pyogrio.write_dataframe(frame, staged, layer=layer, driver=driver,
                                        layer_options=LAYER_OPTIONS.get(driver))
    return list(outputs)
