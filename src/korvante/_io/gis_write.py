"""GIS out: node points and link lines as GeoDataFrames, and GIS files written from them."""

from __future__ import annotations

import os
import tempfile
import warnings
from contextlib import ExitStack
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

import numpy as np

from .._network.network import Network
from .._network.outputs import replaced_file
from .._network.segments import link_segments
from .._network.sources import (
    compressed,
    compression_of,
    is_file_object,
    is_url,
    str_path,
    write_target,
)
from .._tables.optional import import_optional
from .gis_files import (
    FORMATS,
    LAYERS,
    file_object_extension,
    gis_extension,
    gis_outputs,
)

if TYPE_CHECKING:
    import geopandas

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


def export_gis(network: Network, path: str | os.PathLike[str] | IO[bytes], /, *,
               x: str | None = None, y: str | None = None, crs: Any = None,
               compression: str | None = "infer") -> list[Path]:
    """Writes the nodes as points and the links as straight lines to a GIS file; returns the
    local files written (none for a file object or a URL).

    The format follows the extension: ``.gpkg`` writes one GeoPackage with the layers ``nodes``
    and ``links``; ``.geojson`` and ``.fgb`` write two files, ``NAME.nodes.EXT`` and
    ``NAME.links.EXT``. ``x``, ``y`` and ``crs`` are those of ``Network.to_geopandas``. Each file
    is written under a temporary name beside its target and renamed into place once all are
    complete, so that nothing is left behind by a failure and an existing file is only ever
    replaced by a complete one (a symbolic link stays, and its target is replaced). Needs the
    ``geo`` extra.

    ``path`` may also be a URL written through fsspec, or a binary file object, which gets a
    GeoPackage (one file cannot hold the two files of GeoJSON or FlatGeobuf, so a file object
    named for either is refused). A name ending in .gz, .bz2, .xz or .zst after the format's
    extension (``city.gpkg.gz``) is compressed; ``compression`` names one, or None for none.
    """
    outputs: dict[Any, tuple[str, ...]]
    if isinstance(path, (str, os.PathLike)):
        target = str_path(path, "path")
        extension, outputs, local = gis_extension(target), gis_outputs(target), not is_url(target)
    elif is_file_object(path, "write"):
        extension, outputs, local = file_object_extension(path), {path: LAYERS}, False
    else:
        raise TypeError("path must be a path (str or os.PathLike) or a binary file object, not "
                        f"{type(path).__name__}")
    compression_of(None, compression)  # a bad compression= is refused before any work
    pyogrio = import_optional("pyogrio", "export_gis()")
    frames = dict(zip(LAYERS, to_geopandas(network, x=x, y=y, crs=crs, stacklevel=3)))
    layers = {output: {layer: frames[layer] for layer in names}
              for output, names in outputs.items()}
    if local:
        write_files(pyogrio, layers, extension, compression)
        return [Path(final) for final in layers]
    # Every file made before any is written, so that a failure writes none.
    images = {output: gis_image(pyogrio, file_layers, extension)
              for output, file_layers in layers.items()}
    for output, image in images.items():
        write_target(output, compression, lambda: image)
    return []


def write_files(pyogrio: Any, layers: dict[str, dict[str, geopandas.GeoDataFrame]],
                extension: str, compression: str | None) -> None:
    """Each local file made under a temporary name beside its target, then all renamed into
    place."""
    driver, _ = FORMATS[extension]
    with ExitStack() as outputs_in_place:
        for final, file_layers in layers.items():
            staged = outputs_in_place.enter_context(replaced_file(final))
            kind = compression_of(final, compression)
            if kind is None:
                write_layers(pyogrio, staged, file_layers, driver)
            else:
                with open(staged, "wb") as handle:
                    handle.write(compressed(gis_image(pyogrio, file_layers, extension), kind))


def write_layers(pyogrio: Any, path: str, layers: dict[str, geopandas.GeoDataFrame],
                 driver: str) -> None:
    for layer, frame in layers.items():
        pyogrio.write_dataframe(frame, path, layer=layer, driver=driver,
                                layer_options=LAYER_OPTIONS.get(driver))


def gis_image(pyogrio: Any, layers: dict[str, geopandas.GeoDataFrame], extension: str) -> bytes:
    """The bytes of a GIS file holding the layers. GDAL adds each layer to a file it reopens,
    which a file object cannot be: the file is made in a temporary folder."""
    with tempfile.TemporaryDirectory(prefix="korvante-") as folder:
        path = os.path.join(folder, f"layers{extension}")
        write_layers(pyogrio, path, layers, FORMATS[extension][0])
        with open(path, "rb") as handle:
            return handle.read()
