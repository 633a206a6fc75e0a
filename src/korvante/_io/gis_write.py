"""GIS out: node points and link lines as GeoDataFrames, and GIS files written straight from the
tables through pyogrio's Arrow path (GDAL 3.8 and later), the geometries made as WKB with NumPy.

A GeoPackage also keeps what a GIS layer has no place for, the header values and the lookup
tables, in its metadata (as korvante.json keeps them beside a folder of tables), from which
read_gis restores them."""

from __future__ import annotations

import json
import os
import sys
import tempfile
import warnings
from collections.abc import Iterator
from contextlib import ExitStack
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._network.coords import fit_longitude_latitude
from .._network.outputs import replaced_file
from .._network.segments import Segments, link_segments, require_network
from .._network.sources import (
    compressed,
    compression_of,
    is_file_object,
    is_url,
    str_path,
    write_target,
)
from .._tables.optional import import_optional
from . import sidecar
from .gis_files import (
    FORMATS,
    LAYERS,
    METADATA_KEY,
    METADATA_VERSION,
    file_object_extension,
    gis_extension,
    gis_outputs,
)

if TYPE_CHECKING:
    import geopandas
    import pyarrow

    from .._network.network import Network

# FlatGeobuf's spatial index reorders the features and refuses a feature without geometry: the
# rows are written in table order, each link kept, without the index.
LAYER_OPTIONS = {"FlatGeobuf": {"SPATIAL_INDEX": "NO"}}
GEOMETRY_TYPES = {"nodes": "Point", "links": "LineString"}
# Rows handed to GDAL at a time: the progress bar moves by them.
BATCH_ROWS = 1 << 16
# pyogrio's Arrow writes need GDAL 3.8; with an older GDAL the GeoDataFrames are written.
ARROW_GDAL = (3, 8, 0)


def placed(network: Network, x: str | None, y: str | None, crs: Any,
           stacklevel: int) -> Segments:
    """The links' segments, with a warning for the nodes without a place, and one for
    coordinates that a geographic crs cannot hold."""
    segments = link_segments(network, x, y, consequence="they get an empty geometry",
                             stacklevel=stacklevel + 1)
    located = segments.located_nodes
    if not located.all():
        unlocated = len(located) - int(np.count_nonzero(located))
        warnings.warn(
            f"{unlocated:,} of {len(located):,} nodes have an {segments.x_name!r} or "
            f"{segments.y_name!r} that is not finite; they get an empty geometry",
            UserWarning, stacklevel=stacklevel + 1,
        )
    if crs is not None:
        check_geographic(segments, crs, stacklevel + 1)
    return segments


def check_geographic(segments: Segments, crs: Any, stacklevel: int) -> None:
    """Warns when a geographic crs (degrees of longitude and latitude) is given to coordinates
    that cannot be degrees, as projected metres or feet cannot."""
    located = segments.located_nodes
    xs, ys = segments.node_x[located], segments.node_y[located]
    if not len(xs) or fit_longitude_latitude(xs, ys):
        return
    import_optional("geopandas", "a crs")
    from pyproj import CRS
    from pyproj.exceptions import CRSError

    try:
        geographic = CRS.from_user_input(crs).is_geographic
    except CRSError:
        return  # refused, in its own words, where the crs is used
    if geographic:
        warnings.warn(
            f"the node coordinates ({segments.x_name!r} from {xs.min():,.6g} to "
            f"{xs.max():,.6g}, {segments.y_name!r} from {ys.min():,.6g} to {ys.max():,.6g}) "
            f"cannot be longitude and latitude, but crs={crs!r} is geographic; give the crs "
            "the coordinates are in (a projected one)", UserWarning, stacklevel=stacklevel)


def to_geopandas(network: Network, *, x: str | None, y: str | None, crs: Any,
                 stacklevel: int) -> tuple[geopandas.GeoDataFrame, geopandas.GeoDataFrame]:
    """The node and link tables as GeoDataFrames (see ``Network.to_geopandas``)."""
    gpd = import_optional("geopandas", "to_geopandas()")
    shapely = import_optional("shapely", "to_geopandas()")
    segments = placed(network, x, y, crs, stacklevel)
    located = segments.located_nodes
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
               compression: str | None = "infer", progress: bool = False) -> list[Path]:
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

    A GeoPackage also keeps the header values and the lookup tables in its metadata, from
    which ``read_gis`` restores them. A ``crs`` that is geographic (longitude and latitude) given
    to coordinates beyond -180 to 180 and -90 to 90 is written with a UserWarning.
    ``progress=True`` draws a progress bar of the rows written on standard error (tqdm's).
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
    require_network(network)
    pyogrio = import_optional("pyogrio", "export_gis()")
    bar = progress_bar(progress, len(network.nodes) + len(network.links))
    with bar:
        writer = LayerWriter(pyogrio, network, x, y, crs, bar)
        layers = {output: {layer: writer.layers[layer] for layer in names}
                  for output, names in outputs.items()}
        if local:
            write_files(writer, layers, extension, compression)
            return [Path(final) for final in layers]
        # Every file made before any is written, so that a failure writes none.
        images = {output: gis_image(writer, file_layers, extension)
                  for output, file_layers in layers.items()}
    for output, image in images.items():
        write_target(output, compression, lambda: image)
    return []


Layer = Any  # a pyarrow Table with WKB geometries, or a GeoDataFrame


class LayerWriter:
    """The two layers of a network, made once, and their writing to one file or another: as
    Arrow tables with WKB geometries where GDAL takes them, else as GeoDataFrames."""

    def __init__(self, pyogrio: Any, network: Network, x: str | None, y: str | None, crs: Any,
                 bar: Any) -> None:
        self.pyogrio, self.bar = pyogrio, bar
        self.metadata = {METADATA_KEY: json.dumps(
            sidecar.description(network, METADATA_KEY, METADATA_VERSION), ensure_ascii=False)}
        self.arrow = tuple(pyogrio.__gdal_version__) >= ARROW_GDAL
        self.layers: dict[str, Layer]
        if self.arrow:
            self.layers = arrow_layers(network, x, y, crs, stacklevel=5)
            self.crs = None if crs is None else crs_text(crs)
        else:
            self.layers = dict(zip(LAYERS, to_geopandas(network, x=x, y=y, crs=crs,
                                                        stacklevel=5)))

    def write(self, path: str, layers: dict[str, Layer], driver: str) -> None:
        # A GeoPackage keeps the network's header in its metadata; the other formats have no
        # place for it.
        metadata = self.metadata if driver == "GPKG" else None
        for name, layer in layers.items():
            options = {"layer": name, "driver": driver, "dataset_metadata": metadata,
                       "layer_options": LAYER_OPTIONS.get(driver)}
            if self.arrow:
                with warnings.catch_warnings():
                    # GeoJSON has no number for NaN or the infinities: GDAL writes a null, as
                    # the GeoDataFrame path does, and need not say so for each file.
                    warnings.filterwarnings("ignore", "NaN of Infinity value found",
                                            RuntimeWarning)
                    self.pyogrio.write_arrow(self.batches(layer), path, geometry_name="geometry",
                                             geometry_type=GEOMETRY_TYPES[name], crs=self.crs,
                                             **options)
            else:
                self.pyogrio.write_dataframe(layer, path, **options)
                self.bar.update(len(layer))

    def batches(self, table: pyarrow.Table) -> pyarrow.RecordBatchReader:
        """The table as a stream of batches, the bar moving as GDAL takes each."""
        import pyarrow as pa

        def stream() -> Iterator[pyarrow.RecordBatch]:
            for batch in table.to_batches(max_chunksize=BATCH_ROWS):
                yield batch
                self.bar.update(batch.num_rows)

        return pa.RecordBatchReader.from_batches(table.schema, stream())


def crs_text(crs: Any) -> str:
    """A crs as the text GDAL takes (WKT), from anything pyproj takes."""
    from pyproj import CRS

    text: str = CRS.from_user_input(crs).to_wkt()
    return text


def arrow_layers(network: Network, x: str | None, y: str | None, crs: Any,
                 stacklevel: int) -> dict[str, Layer]:
    """The node and link tables as Arrow tables (sharing the tables' memory) with a WKB
    geometry column: points, and straight lines between the end nodes."""
    import_optional("pyarrow", "export_gis()")
    import_optional("geopandas", "export_gis()")  # its pyproj reads the crs
    segments = placed(network, x, y, crs, stacklevel)
    tables = {}
    for layer, table, geometry in (
            ("nodes", network.nodes, wkb_points(segments)),
            ("links", network.links, wkb_lines(segments))):
        if "geometry" in table:
            raise ValueError("a field named 'geometry' would clash with the geometry column of "
                             "the GIS layer; rename it first")
        tables[layer] = table.to_arrow().append_column("geometry", geometry)
    return tables


# WKB, little-endian: a point (type 1) of two doubles, a line (type 2) of two points.
WKB_POINT = np.dtype([("order", "u1"), ("type", "<u4"), ("x", "<f8"), ("y", "<f8")])
WKB_LINE = np.dtype([("order", "u1"), ("type", "<u4"), ("count", "<u4"), ("x0", "<f8"),
                     ("y0", "<f8"), ("x1", "<f8"), ("y1", "<f8")])
# An empty line is a line's first nine bytes with a count of 0; an empty point has NaN
# coordinates.
EMPTY_LINE_BYTES = 9


def wkb_points(segments: Segments) -> pyarrow.Array:
    located = segments.located_nodes
    records = np.empty(len(located), WKB_POINT)
    records["order"], records["type"] = 1, 1
    records["x"] = np.where(located, segments.node_x, np.nan)
    records["y"] = np.where(located, segments.node_y, np.nan)
    return binary_array(records.view(np.uint8), np.full(len(records), WKB_POINT.itemsize))


def wkb_lines(segments: Segments) -> pyarrow.Array:
    drawable = segments.drawable
    records = np.empty(len(drawable), WKB_LINE)
    records["order"], records["type"] = 1, 2
    records["count"] = np.where(drawable, 2, 0)
    for name in ("x0", "y0", "x1", "y1"):
        records[name] = getattr(segments, name)
    data = records.view(np.uint8).reshape(len(records), WKB_LINE.itemsize)
    sizes = np.where(drawable, WKB_LINE.itemsize, EMPTY_LINE_BYTES)
    if not drawable.all():
        data = data[np.arange(WKB_LINE.itemsize) < sizes[:, None]]
    return binary_array(data.reshape(-1), sizes)


def binary_array(data: npt.NDArray[np.uint8], sizes: npt.NDArray[np.int64]) -> pyarrow.Array:
    """A binary Arrow array over the bytes, each value of its size (large_binary beyond 2 GB)."""
    import pyarrow as pa

    offsets = np.zeros(len(sizes) + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    large = offsets[-1] >= 2**31
    return pa.Array.from_buffers(
        pa.large_binary() if large else pa.binary(), len(sizes),
        [None, pa.py_buffer(offsets if large else offsets.astype(np.int32)), pa.py_buffer(data)])


def progress_bar(shown: bool, total: int) -> Any:
    """tqdm's bar of the rows written, on standard error, or one that shows nothing."""
    if not shown:
        return NoBar()
    tqdm = import_optional("tqdm", "export_gis(progress=True)")
    return tqdm.tqdm(total=total, unit=" rows", unit_scale=True, file=sys.stderr, leave=False,
                     desc="writing")


class NoBar:
    """A progress bar that shows nothing."""

    def __enter__(self) -> NoBar:
        return self

    def __exit__(self, *exc: object) -> None:
        return None

    def update(self, count: int) -> None:
        return None


def write_files(writer: LayerWriter, layers: dict[str, dict[str, Layer]], extension: str,
                compression: str | None) -> None:
    """Each local file made under a temporary name beside its target, then all renamed into
    place."""
    driver, _ = FORMATS[extension]
    with ExitStack() as outputs_in_place:
        for final, file_layers in layers.items():
            staged = outputs_in_place.enter_context(replaced_file(final))
            kind = compression_of(final, compression)
            if kind is None:
                writer.write(staged, file_layers, driver)
            else:
                with open(staged, "wb") as handle:
                    handle.write(compressed(gis_image(writer, file_layers, extension), kind))


def gis_image(writer: LayerWriter, layers: dict[str, Layer], extension: str) -> bytes:
    """The bytes of a GIS file holding the layers. GDAL adds each layer to a file it reopens,
    which a file object cannot be: the file is made in a temporary folder."""
    with tempfile.TemporaryDirectory(prefix="korvante-") as folder:
        path = os.path.join(folder, f"layers{extension}")
        writer.write(path, layers, FORMATS[extension][0])
        with open(path, "rb") as handle:
            return handle.read()
