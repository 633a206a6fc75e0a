"""`korvante export` and `korvante import`: network files to and from folders of tables (CSV,
Parquet, GMNS) and GIS files."""

from __future__ import annotations

import argparse
import importlib.util
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, TextIO, cast

from .common import (
    EXIT_OK,
    UserError,
    checked,
    column_list,
    import_library,
    require_new,
    tolerance,
    write_output,
)
from .many_files import add_many_options, report_errors, run_many

if TYPE_CHECKING:
    from .common import Commands

FOLDER_FORMATS = ("csv", "parquet", "gmns")


GIS_FORMATS = ("gpkg", "geojson", "fgb")


FORMATS = FOLDER_FORMATS + GIS_FORMATS


# The library each format needs beyond a base install (CSV and GMNS need none).
FORMAT_LIBRARIES = {"parquet": "pyarrow", "gpkg": "pyogrio", "geojson": "pyogrio",
                    "fgb": "pyogrio"}


def format_of(path: str, given: str | None) -> str:
    """The --format, or the one OUT's extension names."""
    if given is not None:
        return given
    from .._network.sources import split_compression

    base, compression = split_compression(path.rstrip(os.sep))
    extension = os.path.splitext(base)[1].lower().lstrip(".")
    if extension not in (GIS_FORMATS if compression else FORMATS):
        raise UserError(f"cannot tell the format of {path}: give --format ("
                        f"{', '.join(FOLDER_FORMATS)} for a folder; {', '.join(GIS_FORMATS)} "
                        f"for a GIS file), or an extension among "
                        f"{', '.join('.' + f for f in FORMATS)} (a GIS file's followed by .gz, "
                        ".bz2, .xz or .zst to compress it)")
    return extension


def outputs_of(target: str, format: str) -> list[str]:
    """Every path an export to the target writes (two files for GeoJSON and FlatGeobuf)."""
    if format not in GIS_FORMATS:
        return [target]
    from .._io.gis_files import gis_outputs

    return list(gis_outputs(gis_path(target, format)))


def gis_path(target: str, format: str) -> str:
    """The target with the format's extension (added when it lacks it), before any
    compression suffix."""
    from .._network.sources import split_compression

    named = split_compression(target)[0].lower().endswith("." + format)
    return target if named else f"{target}.{format}"


def export_target(out: str, file: str, format: str, several: bool) -> str:
    """The output for one file: OUT itself, or for several files a path inside OUT."""
    if not several:
        return out
    stem = os.path.splitext(os.path.basename(file))[0]
    return os.path.join(out, stem if format in FOLDER_FORMATS else f"{stem}.{format}")


def field_selection(files: Sequence[str], format: str, args: argparse.Namespace
                    ) -> tuple[list[str] | None, list[str] | None]:
    """The node and link fields to export (None for all), checked against the (first) file:
    --columns chooses link fields, --node-columns node fields. The coordinates a GIS or GMNS
    output places its nodes by always go along."""
    links = column_list(args.columns, "--columns")
    nodes = column_list(args.node_columns, "--node-columns")
    if links is None and nodes is None:
        return None, None
    from .._network.read import read_info

    info = checked(files[0], lambda: read_info(files[0]))
    for names, fields, option, side, structural in (
            (links, info.link_fields, "--columns", "link", ("A", "B")),
            (nodes, info.node_fields, "--node-columns", "node", ("N",))):
        known = [f.name for f in fields]
        unknown = [n for n in names or () if n not in known and n not in structural]
        if unknown:
            raise UserError(f"{files[0]}: {option} names {unknown[0]!r}, which is not a {side} "
                            f"field; the {side} fields are {', '.join(known) or 'none'}")
    if nodes is not None and format in (*GIS_FORMATS, "gmns"):
        from .._network.coords import found_coordinates

        numeric = [f.name for f in info.node_fields if f.type == "numeric"]
        try:
            coordinates: tuple[str, ...] = found_coordinates(numeric, args.x, args.y)
        except ValueError:
            coordinates = ()  # the export says what is missing
        nodes += [name for name in coordinates if name in numeric and name not in nodes]
    return (None if nodes is None else [n for n in nodes if n != "N"],
            None if links is None else [n for n in links if n not in ("A", "B")])


def renames(text: str) -> dict[str, str]:
    """FIELD=COLUMN pairs separated by commas."""
    pairs = [part.split("=") for part in text.split(",") if part.strip()]
    if not pairs or any(len(pair) != 2 or not all(p.strip() for p in pair) for pair in pairs):
        raise argparse.ArgumentTypeError(f"expected FIELD=COLUMN pairs separated by commas "
                                         f"(got {text!r})")
    return {field.strip(): column.strip() for field, column in pairs}


def export_one(file: str, target: str, format: str, args: argparse.Namespace,
               selection: tuple[list[str] | None, list[str] | None]) -> list[str]:
    from .._network.read import read_network

    network = checked(file, lambda: read_network(file, node_columns=selection[0],
                                                 link_columns=selection[1]))
    if format in ("csv", "parquet"):
        from .._io.folders import TableFormat, write_tables

        checked(target, lambda: write_tables(network, target, cast(TableFormat, format)))
    elif format == "gmns":
        from .._io.gmns import to_gmns

        checked(target, lambda: to_gmns(network, target, x=args.x, y=args.y,
                                        node_names=args.node_names, link_names=args.link_names))
    else:
        from .._io.gis_write import export_gis

        written = checked(target, lambda: export_gis(network, gis_path(target, format),
                                                     x=args.x, y=args.y, crs=args.crs,
                                                     progress=args.progress))
        return [str(p) for p in written]
    return [target]


def run_export(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    *files, destination = args.paths
    if not files:
        raise UserError("export needs a FILE and an OUT (see: korvante export --help)")
    several = len(files) > 1
    if several and args.format is None:
        raise UserError("exporting several files needs --format (OUT is then a folder)")
    format = format_of(destination, args.format)
    if format != "gmns" and (args.node_names or args.link_names):
        raise UserError("--node-names and --link-names name the columns of a GMNS export "
                        "(--format gmns)")
    if format in FORMAT_LIBRARIES:
        library = import_library(FORMAT_LIBRARIES[format])
        if format in GIS_FORMATS:
            # GDAL would print its own lines of error besides the command's one.
            library.set_gdal_config_options({"CPL_LOG": os.devnull})
    targets = [export_target(destination, file, format, several) for file in files]
    repeated = next((t for t in targets if targets.count(t) > 1), None)
    if repeated is not None:
        raise UserError(f"two files would be exported to {repeated}")
    for target in targets:
        for path in outputs_of(target, format):
            require_new(path, args.force)
    if several:
        os.makedirs(destination, exist_ok=True)
    selection = field_selection(files, format, args)
    # One file's GIS export shows its own progress on a terminal (several files, the files').
    args.progress = (not several and format in GIS_FORMATS and err.isatty() and not args.quiet
                     and importlib.util.find_spec("tqdm") is not None)
    import warnings

    unplaced = format in GIS_FORMATS and args.crs is None
    if unplaced:
        # Said once below in the command's words, instead of once per written file by pyogrio.
        warnings.filterwarnings("ignore", message="'crs' was not provided")
    results = run_many(files, lambda f: export_one(f, targets[files.index(f)], format, args,
                                                   selection), args, err)
    written = [result for result in results if not isinstance(result, UserError)]
    for result in written:
        out.writelines(f"{path}\n" for path in result)
    if unplaced and written:
        warnings.warn("no --crs given: the outputs have no coordinate reference system",
                      stacklevel=1)
    return report_errors(results, args, err)


def source_format(source: str, given: str | None) -> str:
    """The --format of an import, or the one the folder's files (or a GIS file) show."""
    if given is not None:
        return given
    from .._io.folders import folder_format

    if is_gis_source(source):
        return "gis"
    if not os.path.isdir(source):
        raise UserError(f"{source} is not a folder" if os.path.exists(source)
                        else f"{source}: no such folder or file")
    found: str | None = folder_format(source)
    if found is None and all(os.path.isfile(os.path.join(source, f))
                             for f in ("node.csv", "link.csv")):
        found = "gmns"
    if found is None:
        raise UserError(f"{source} holds no nodes and links tables (nodes.csv and links.csv, "
                        "nodes.parquet and links.parquet, or GMNS node.csv and link.csv)")
    return found


def zone_count(text: str) -> int:
    try:
        zones = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid zone count: {text!r}") from None
    if zones < 0:
        raise argparse.ArgumentTypeError(f"the zone count must be 0 or more (got {text})")
    return zones


def is_gis_source(source: str) -> bool:
    """A file (not a folder), the pair of files export_gis writes for GeoJSON or FlatGeobuf, or
    the URL of a GIS file (read through fsspec)."""
    if os.path.isfile(source):
        return True
    from .._io.gis_files import format_extension, layer_file
    from .._network.sources import is_url

    if not format_extension(source):
        return False
    return is_url(source) or os.path.isfile(layer_file(source, "links"))


def check_header_options(options: dict[str, Any]) -> None:
    """The header values given as options, checked before any file is read: a bad one is the
    caller's mistake, not the source's."""
    from .._network.network import final_header

    try:
        final_header(options["banner"], options["run_id"], options["zones"],
                     bool(options["left_drive"]))
    except (TypeError, ValueError) as error:
        raise UserError(str(error)) from None


def run_import(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    format = source_format(args.source, args.format)
    if format in FORMAT_LIBRARIES:
        import_library(FORMAT_LIBRARIES[format])
    target = require_new(args.output, args.force)
    options = {"zones": args.zones, "banner": args.banner, "run_id": args.run_id,
               "left_drive": args.left_drive}
    check_header_options(options)
    ids: dict[str, Any] = {"node_id": args.node_id, "a_node": args.a_node, "b_node": args.b_node,
                           "renumber": args.renumber}
    if format == "gmns":
        from .._io.gmns import from_gmns

        if args.node_id or args.a_node or args.b_node:
            raise UserError("--node-id, --a-node and --b-node apply to CSV and Parquet folders "
                            "and GIS files; a GMNS folder names its columns")
        network = checked(args.source, lambda: from_gmns(args.source, renumber=args.renumber,
                                                         **options))
    elif format == "gis":
        import_library("geopandas")
        import_library("pyogrio")
        from .._io.gis_read import read_gis

        network = checked(args.source, lambda: read_gis(
            args.source, nodes_layer=args.nodes_layer, links_layer=args.links_layer,
            snap=args.snap, **ids).replace(**{k: v for k, v in options.items() if v is not None}))
    else:
        from .._io.folders import TableFormat, read_tables

        network = checked(args.source, lambda: read_tables(
            args.source, cast(TableFormat, format), null_to_nan=args.null_to_nan,
            null_to_empty=args.null_to_empty, **ids, **options))
    write_output(target, network.write, out)
    return EXIT_OK


def add_commands(commands: Commands) -> None:
    export = commands.add_parser(
        "export", help="to CSV, Parquet, GMNS, GeoPackage, GeoJSON or FlatGeobuf",
        description="Export each FILE to OUT, in the format of --format or of OUT's extension: "
                    "csv or parquet (a folder of nodes and links tables and korvante.json, "
                    "which keeps the header values and the lookup tables), gmns (a GMNS folder), "
                    "gpkg, geojson or fgb (nodes as points, links as lines; geojson and fgb "
                    "write OUT.nodes.EXT and OUT.links.EXT). With several FILEs, OUT is a folder "
                    "that receives one output per file.",
        epilog="example: korvante export city.net city.gpkg --crs EPSG:4326")
    export.add_argument("paths", nargs="+", metavar="FILE... OUT")
    export.add_argument("--format", choices=FORMATS, help="the output format")
    export.add_argument("--columns", help="the link fields to export, separated by commas "
                        "(default: all)")
    export.add_argument("--node-columns", help="the node fields to export, separated by commas "
                        "(default: all; the coordinates of a GIS or GMNS output always go)")
    export.add_argument("--x", help="the node field of x coordinates (GIS and GMNS)")
    export.add_argument("--y", help="the node field of y coordinates (GIS and GMNS)")
    export.add_argument("--crs", help="the coordinate reference system of GIS outputs")
    for side in ("node", "link"):
        export.add_argument(f"--{side}-names", type=renames, metavar="FIELD=COLUMN,...",
                            help=f"GMNS column names for {side} fields, such as "
                                 + ("zone=zone_id" if side == "node" else
                                    "speed=free_speed,length=length_km"))
    export.add_argument("--force", action="store_true", help="replace existing outputs")
    add_many_options(export)
    export.set_defaults(run=run_export)

    importer = commands.add_parser(
        "import", help="a network file from a CSV, Parquet or GMNS folder, or a GIS file",
        description="Build a network file from a folder that export wrote (or another tool: "
                    "nodes.csv and links.csv, nodes.parquet and links.parquet, or a GMNS "
                    "node.csv and link.csv), or from a GIS file of road lines (and node "
                    "points) that pyogrio reads. With the korvante.json of an export, the file "
                    "comes back byte for byte.",
        epilog="example: korvante import city-parquet city.net")
    importer.add_argument("source", metavar="SRC")
    importer.add_argument("output", metavar="OUT.net",
                          help="the network file to write, or - for standard output")
    importer.add_argument("--format", choices=(*FOLDER_FORMATS, "gis"),
                          help="the source's format (found from its files when left out)")
    importer.add_argument("--node-id", help="the node id column (found under a common name "
                          "when left out: N, node, node_id, id)")
    importer.add_argument("--a-node", help="the column of the links' first ends (found under a "
                          "common name when left out: A, a_node, from, from_node, u, ...)")
    importer.add_argument("--b-node", help="the column of the links' second ends")
    importer.add_argument("--links-layer", help="a GIS file's layer of links (found when left "
                          "out: the layer named links, or the one layer of lines)")
    importer.add_argument("--nodes-layer", help="a GIS file's layer of nodes (found when left "
                          "out: the layer named nodes, if any)")
    importer.add_argument("--snap", type=tolerance, default=0.0,
                          help="a GIS file's line ends closer than this are one node (default 0)")
    importer.add_argument("--renumber", action="store_true",
                          help="number the nodes 1, 2, ... when their ids are not such numbers "
                               "(OpenStreetMap or text ids), keeping them in the field source_id")
    importer.add_argument("--zones", type=zone_count,
                          help="the zone count (default: korvante.json's, or 0)")
    importer.add_argument("--banner", help="the banner, beginning with NET (default: "
                                           "korvante.json's, or korvante's own)")
    importer.add_argument("--run-id", help="the run id (default: korvante.json's, or KORVANTE)")
    importer.add_argument("--left-drive", action=argparse.BooleanOptionalAction,
                          help="left-hand traffic (default: korvante.json's, or right-hand)")
    importer.add_argument("--null-to-nan", action="store_true",
                          help="read a null number of a Parquet table as NaN (refused otherwise)")
    importer.add_argument("--null-to-empty", action="store_true",
                          help="read a null string of a Parquet table as an empty string (refused "
                               "otherwise)")
    importer.add_argument("--force", action="store_true", help="replace an existing output")
    importer.set_defaults(run=run_import)
