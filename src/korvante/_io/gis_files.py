"""GIS files as this package names them: the format of each extension, and the two files of the
formats that hold one layer each (NAME.nodes.EXT and NAME.links.EXT)."""

from __future__ import annotations

import os
from typing import Any

from .._network.sources import file_name, split_compression

# GDAL driver of each file extension (in any case), and whether the driver keeps both layers in
# one file (else NAME.nodes.EXT and NAME.links.EXT).
FORMATS = {".gpkg": ("GPKG", True), ".geojson": ("GeoJSON", False), ".fgb": ("FlatGeobuf", False)}
LAYERS = ("nodes", "links")
# The key of a GeoPackage's metadata that holds a network's header values and lookup tables (as
# korvante.json holds them), and the version of what it holds.
METADATA_KEY, METADATA_VERSION = "korvante", 1


def format_extension(name: str) -> str:
    """The extension that names a GIS format: the last one before any compression suffix (in
    lower case), as .gpkg of city.gpkg.gz."""
    return os.path.splitext(split_compression(name)[0])[1].lower()


def gis_extension(name: str) -> str:
    """The extension of a path's GIS format (a key of FORMATS)."""
    extension = format_extension(name)
    if extension not in FORMATS:
        raise ValueError(
            f"cannot tell the GIS format of {name!r}: its extension must be .gpkg "
            "(GeoPackage), .geojson (GeoJSON) or .fgb (FlatGeobuf), optionally followed by .gz, "
            ".bz2, .xz or .zst"
        )
    return extension


def file_object_extension(file: Any) -> str:
    """A file object holds one file, so it gets a GeoPackage, the one format here that keeps
    both layers in one file; a name that asks for a format of two files is refused."""
    driver, one_file = FORMATS.get(format_extension(file_name(file) or ""), FORMATS[".gpkg"])
    if not one_file:
        raise ValueError(f"cannot export {driver} to a file object: {driver} keeps the nodes "
                         "and the links in two files; give a path, or export a GeoPackage "
                         "(.gpkg)")
    return ".gpkg"


def layer_file(path: str, layer: str) -> str:
    """The file of one layer of a two-file format: NAME.LAYER.EXT, keeping any compression
    suffix (city.geojson.gz gives city.links.geojson.gz)."""
    base, compression_suffix = split_compression(path)
    stem, extension = os.path.splitext(base)
    return f"{stem}.{layer}{extension}{compression_suffix}"


def gis_outputs(target: str) -> dict[str, tuple[str, ...]]:
    """The files export_gis writes for a target path (or URL), each with the layers it holds."""
    _, one_file = FORMATS[gis_extension(target)]
    if one_file:
        return {target: LAYERS}
    return {layer_file(target, layer): (layer,) for layer in LAYERS}
