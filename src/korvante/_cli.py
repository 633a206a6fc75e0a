"""The `korvante` command: look at, convert, compare and check network files from the shell.

Every subcommand is a thin layer over the package's functions. A user's mistake (a missing or
damaged file, a bad option, an existing output), or a library's failure, is one line on standard
error and exit status 2, never a traceback; outputs are written whole or not at all.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import re
import sys
from collections.abc import Callable, Collection, Sequence
from typing import Any, NoReturn, TextIO, cast

from _korvante import KorvanteError

from . import __version__

EXIT_OK, EXIT_DIFFERENT, EXIT_ERROR = 0, 1, 2


class UserError(Exception):
    """A mistake of the caller's, reported in one line."""


class Parser(argparse.ArgumentParser):
    """argparse with errors in one line: "korvante: error: ..." and exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_ERROR, f"korvante: error: {message} (see: {self.prog} --help)\n")


def describe(error: BaseException, source: str | None) -> str:
    """One line for an error: the file, and for a damaged file its error kind and offset."""
    where = f"{source}: " if source else ""
    if isinstance(error, KorvanteError) and error.kind == "io":
        return f"{where}{error}"
    if isinstance(error, KorvanteError):
        opening = foreign_opening(source)
        if opening is not None:
            return f"{where}not a network file ({opening})"
        text = str(error)
        prefix = f"at byte offset {error.offset}: "
        if error.offset is not None and text.startswith(prefix):
            text = text[len(prefix):]
        at = f" at byte offset {error.offset}" if error.offset is not None else ""
        return f"{where}{error.kind}{at}: {text}"
    if isinstance(error, OSError) and error.filename is not None:
        # An error of the system names its own file (an output's folder, say), not the input.
        return f"{error.filename}: {error.strerror}" if error.strerror else str(error)
    if isinstance(error, OSError) and error.strerror:
        return f"{where}{error.strerror}"
    return f"{where}{error}"


# Enough of a file's start to tell whether it opens with a banner record, and to show what it
# holds instead.
OPENING_BYTES = 64
SHOWN_CHARACTERS = 24


def foreign_opening(source: str | None) -> str | None:
    """How a file that cannot be a network file begins ("it begins with 'node,x,y…'"), or None
    for a network file (damaged or not) and for anything that cannot be read.

    A network file opens with a record whose 4-byte little-endian length counts itself and whose
    text is the banner, which begins with "NET".
    """
    if source is None:
        return None
    try:
        with open(source, "rb") as handle:
            start = handle.read(OPENING_BYTES)
    except OSError:
        return None
    if not start:
        return "it is empty"
    if b"NET".startswith(start[4:7]):  # the banner's bytes, as far as the file goes
        return None
    text = start.decode("utf-8", errors="replace").split("\n", 1)[0].rstrip("\r")
    shown = "".join(c if c.isprintable() else "\N{REPLACEMENT CHARACTER}"
                    for c in text[:SHOWN_CHARACTERS])
    more = "…" if len(start) > len(shown.encode()) else ""
    return f"it begins with '{shown}{more}'"


# A keyword argument as the package's messages name it ("x=", "null_to_nan=True"); the command
# names its own option for it instead.
KEYWORD = re.compile(r"\b([a-z][a-z0-9_]*)=(True\b)?")


def for_shell(message: str, options: Collection[str]) -> str:
    """The message with each keyword argument that the command has as an option named as that
    option (``node_id=`` becomes ``--node-id``)."""
    def option(match: re.Match[str]) -> str:
        name = "--" + match[1].replace("_", "-")
        if name not in options:
            return match[0]
        value_follows = not match[2] and message[match.end():match.end() + 1] not in ("", " ",
                                                                                   ",", ";", ")")
        return f"{name} " if value_follows else name
    return KEYWORD.sub(option, message)


def fail(message: str, stream: TextIO, options: Collection[str] = ()) -> int:
    stream.write(f"korvante: error: {for_shell(message, options)}\n")
    return EXIT_ERROR


def json_dump(value: Any, stream: TextIO) -> None:
    json.dump(value, stream, indent=2, ensure_ascii=False, allow_nan=False)
    stream.write("\n")


# ---- info -------------------------------------------------------------------------------------

def size_text(size: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return f"{size / scale:,.1f} {unit}"
    return f"{size} bytes"


def field_json(field: Any) -> dict[str, Any]:
    return {"name": field.name, "type": field.type, "max_size": field.max_size}


def info_json(path: str) -> dict[str, Any]:
    from ._network import read_info

    info = read_info(path)
    return {"file": path, "size": os.path.getsize(path), "banner": info.banner,
            "run_id": info.run_id, "zones": info.zones, "left_drive": info.left_drive,
            "node_count": info.node_count, "link_count": info.link_count,
            "node_fields": [field_json(f) for f in info.node_fields],
            "link_fields": [field_json(f) for f in info.link_fields]}


def fields_text(fields: list[dict[str, Any]]) -> str:
    def one(field: dict[str, Any]) -> str:
        if field["type"] == "string":
            return f"{field['name']} (string, max {field['max_size']})"
        return f"{field['name']} (numeric)"
    return ", ".join(one(f) for f in fields) or "no fields"


def info_block(info: dict[str, Any]) -> list[str]:
    import textwrap

    def table(title: str, rows: int, fields: list[dict[str, Any]]) -> list[str]:
        return textwrap.wrap(f"{rows:,} rows: {fields_text(fields)}", width=96,
                             initial_indent=f"  {title:<9}", subsequent_indent=" " * 11)

    side = "left" if info["left_drive"] else "right"
    return [f"{info['file']}  ({size_text(info['size'])})",
            f"  banner   {info['banner']}",
            f"  run id   {info['run_id']}",
            f"  zones    {info['zones']:,}, {side}-hand traffic",
            *table("nodes", info["node_count"], info["node_fields"]),
            *table("links", info["link_count"], info["link_fields"])]


def info_table(infos: list[dict[str, Any]]) -> list[str]:
    rows = [["file", "size", "nodes", "links", "zones", "node fields", "link fields", "banner"]]
    rows += [[i["file"], size_text(i["size"]), f"{i['node_count']:,}", f"{i['link_count']:,}",
              f"{i['zones']:,}", str(len(i["node_fields"])), str(len(i["link_fields"])),
              i["banner"]] for i in infos]
    from ._format import aligned

    return aligned(rows, right={1, 2, 3, 4, 5, 6})


def run_info(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    """Every readable file is shown, then the errors of the others."""
    results = [guarded(path, functools.partial(info_json, path)) for path in args.files]
    infos = [result for result in results if not isinstance(result, UserError)]
    if args.json:
        json_dump(infos, out)
    elif len(args.files) == 1 and infos:
        out.write("\n".join(info_block(infos[0])) + "\n")
    elif infos:
        out.write("\n".join(info_table(infos)) + "\n")
    return report_errors(results, args, err)


# ---- head -------------------------------------------------------------------------------------

def column_list(text: str | None) -> list[str] | None:
    if text is None:
        return None
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise UserError("--columns names no column")
    return names


def run_head(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ._format import aligned_lines
    from ._network import read_network

    if args.rows < 0:
        raise UserError("-n must be 0 or more")
    columns = column_list(args.columns)
    side = "nodes" if args.nodes else "links"
    network = checked(args.file, lambda: read_network(
        args.file, node_columns=columns if side == "nodes" else [],
        link_columns=columns if side == "links" else []))
    table = getattr(network, side)
    if columns is not None:  # in the order asked for, after the structural columns
        fields = {field.name for field in table.fields}
        structural = [name for name in table.column_names if name not in fields]
        table = table.select([*structural, *(c for c in columns if c in fields)])
    rows = table.head(args.rows)
    out.write("\n".join(aligned_lines(rows, len(rows))) + "\n")
    if len(table) > len(rows):
        out.write(f"({len(rows):,} of {len(table):,} {side})\n")
    return EXIT_OK


# ---- many files -------------------------------------------------------------------------------

class Progress:
    """A bar on standard error, redrawn in place; drawn only on a terminal and without --quiet."""

    WIDTH = 28

    def __init__(self, total: int, stream: TextIO, enabled: bool) -> None:
        self.total, self.stream, self.done = total, stream, 0
        self.enabled = enabled and total > 0
        self.shown = 0

    def step(self, label: str) -> None:
        self.done += 1
        if not self.enabled:
            return
        filled = self.WIDTH * self.done // self.total
        line = f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] {self.done}/{self.total} {label}"
        self.stream.write("\r" + line.ljust(self.shown))
        self.stream.flush()
        self.shown = len(line)

    def close(self) -> None:
        if self.enabled and self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()


def jobs_argument(text: str) -> int:
    try:
        jobs = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid job count: {text!r}") from None
    if jobs < 1:
        raise argparse.ArgumentTypeError("the job count must be at least 1")
    return jobs


def guarded(file: str, work: Callable[[], Any]) -> Any:
    """work() on one file, or the UserError it raised."""
    try:
        return checked(file, work)
    except UserError as error:
        return error


def report_errors(results: Sequence[Any], args: argparse.Namespace, err: TextIO) -> int:
    """Writes the errors among the results, one line each; the exit status of a command that has
    shown the rest."""
    errors = [result for result in results if isinstance(result, UserError)]
    for error in errors:
        fail(str(error), err, args.options)
    return EXIT_ERROR if errors else EXIT_OK


def run_many(files: Sequence[str], work: Callable[[str], Any], args: argparse.Namespace,
             err: TextIO) -> list[Any]:
    """Runs work(file) for every file on a pool of threads (the reads and writes release the
    interpreter lock), with a progress bar; the results in the files' order, a UserError in place
    of each failure."""
    from concurrent.futures import ThreadPoolExecutor, as_completed

    progress = Progress(len(files), err, err.isatty() and not args.quiet)
    results: dict[int, Any] = {}
    try:
        with ThreadPoolExecutor(max_workers=min(args.jobs, max(len(files), 1))) as pool:
            futures = {pool.submit(guarded, file, functools.partial(work, file)): i
                       for i, file in enumerate(files)}
            for future in as_completed(futures):
                results[futures[future]] = future.result()
                progress.step(files[futures[future]])
    finally:
        progress.close()
    return [results[i] for i in range(len(files))]


def add_many_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-j", "--jobs", type=jobs_argument, default=os.cpu_count() or 1,
                        help="files handled at once (default: the number of cores)")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress bar (none is drawn when standard error is not a "
                             "terminal)")


# ---- validate -----------------------------------------------------------------------------------

SHOWN_ROWS = 100  # the rows of a finding that --json lists; its count covers all of them


def finding_json(finding: Any) -> dict[str, Any]:
    keys = finding.keys.slice(0, SHOWN_ROWS).to_numpy()
    return {"code": finding.code, "table": finding.table, "field": finding.field,
            "count": finding.count, "message": finding.message,
            "rows": finding.rows[:SHOWN_ROWS].tolist(),
            "keys": {name: values.tolist() for name, values in keys.items()}}


def run_validate(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ._checks import validate
    from ._format import counted

    results = run_many(args.files, validate, args, err)
    reports: list[dict[str, Any]] = []
    for file, result in zip(args.files, results):
        if isinstance(result, UserError):
            continue
        reports.append({"file": file, "findings": [finding_json(f) for f in result]})
        if not args.json:
            out.write(f"{file}: {counted(len(result), 'finding') if result else 'no findings'}\n")
            for finding in result:
                out.write(f"  {finding.code}: {finding.message}\n")
    if args.json:
        json_dump(reports, out)
    if report_errors(results, args, err) == EXIT_ERROR:
        return EXIT_ERROR
    return EXIT_DIFFERENT if any(report["findings"] for report in reports) else EXIT_OK


# ---- diff ---------------------------------------------------------------------------------------

def table_diff_json(part: Any) -> dict[str, int]:
    return {"added": len(part.added), "removed": len(part.removed),
            "changed_rows": part.changed_rows,
            "changed_values": len(part.numeric_changes) + len(part.string_changes),
            "repeated_keys": len(part.duplicates)}


def diff_json(a: str, b: str, result: Any) -> dict[str, Any]:
    header = result.header.to_numpy()
    schema = result.schema.to_numpy()
    return {"a": a, "b": b, "equal": not result, "atol": result.atol, "rtol": result.rtol,
            "header": [{"name": n, "old": o, "new": w} for n, o, w in
                       zip(header["name"].tolist(), header["old"].tolist(), header["new"].tolist())],
            "lookup_cells": {name: int((result.lookups["table"] == name).sum())
                             for name in ("speed", "capacity")},
            "schema": [{"table": t, "field": f, "change": c, "old": o, "new": w}
                       for t, f, c, o, w in zip(*(schema[k].tolist() for k in
                                                  ("table", "field", "change", "old", "new")))],
            "nodes": table_diff_json(result.nodes), "links": table_diff_json(result.links)}


def run_diff(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ._compare import diff
    from ._network import read_network

    a, b = (checked(file, functools.partial(read_network, file)) for file in (args.a, args.b))
    result = checked(None, lambda: diff(a, b, atol=args.atol, rtol=args.rtol))
    if args.json:
        json_dump(diff_json(args.a, args.b, result), out)
    else:
        out.write(for_shell(result.summary(), args.options) + "\n")
    return EXIT_DIFFERENT if result else EXIT_OK


def tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid tolerance: {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"a tolerance must be a finite number of 0 or more "
                                         f"(got {text})")
    return value


# ---- plot ---------------------------------------------------------------------------------------

def run_plot(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ._network import read_network

    target = require_new(args.output, args.force)
    matplotlib = import_library("matplotlib")
    matplotlib.use("Agg")  # no window, whatever the environment says
    if args.cmap is not None and args.cmap not in matplotlib.colormaps:
        raise UserError(f"--cmap: {args.cmap!r} is not a matplotlib colormap (for example "
                        "viridis, plasma, magma, cividis, tab10)")
    from ._plot import plot

    network = checked(args.file, lambda: read_network(args.file))
    # The banner of files this package writes is the generic one: the file's name tells more.
    title = f"{os.path.basename(args.file)}\n{network.banner}" if args.title is None else args.title
    axes = checked(args.file, lambda: plot(network, args.column, x=args.x, y=args.y,
                                           cmap=args.cmap, vmin=args.vmin, vmax=args.vmax,
                                           title=title))
    write_output(target, lambda path: axes.figure.savefig(
        path, format=os.path.splitext(target)[1][1:] or "png", dpi=args.dpi,
        bbox_inches="tight"), out)
    return EXIT_OK


# ---- view ---------------------------------------------------------------------------------------

def run_view(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    """The map of a file (or of the comparison of two) to OUT, or to a temporary file opened in
    the default browser."""
    import tempfile
    import webbrowser
    from pathlib import Path

    from ._explore import explore
    from ._network import read_network

    if len(args.files) > 2:
        raise UserError("view takes one FILE, or two to compare")
    target = require_new(args.output, args.force) if args.output else None
    networks = [checked(file, functools.partial(read_network, file)) for file in args.files]
    if len(networks) == 2:
        from ._compare import diff

        shown = checked(None, lambda: diff(*networks))
    else:
        shown = networks[0]
    view = checked(args.files[-1], lambda: explore(shown, args.column, x=args.x, y=args.y))
    if target is None:
        handle, target = tempfile.mkstemp(prefix="korvante-", suffix=".html")
        os.close(handle)
    checked(target, lambda: view.save(target))
    out.write(f"{target}\n")
    if not args.output:
        webbrowser.open(Path(target).resolve().as_uri())
    return EXIT_OK


# ---- export and import --------------------------------------------------------------------------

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
    from ._sources import split_compression

    base, compression = split_compression(path.rstrip(os.sep))
    extension = os.path.splitext(base)[1].lower().lstrip(".")
    if extension not in (GIS_FORMATS if compression else FORMATS):
        raise UserError(f"cannot tell the format of {path}: give --format, or an extension "
                        f"among {', '.join('.' + f for f in FORMATS)} (a GIS file's followed "
                        "by .gz, .bz2, .xz or .zst to compress it)")
    return extension


def outputs_of(target: str, format: str) -> list[str]:
    """Every path an export to the target writes (two files for GeoJSON and FlatGeobuf)."""
    if format not in GIS_FORMATS:
        return [target]
    from ._geo import gis_outputs

    return list(gis_outputs(gis_path(target, format)))


def gis_path(target: str, format: str) -> str:
    """The target with the format's extension (added when it lacks it), before any
    compression suffix."""
    from ._sources import split_compression

    named = split_compression(target)[0].lower().endswith("." + format)
    return target if named else f"{target}.{format}"


def export_target(out: str, file: str, format: str, several: bool) -> str:
    """The output for one file: OUT itself, or for several files a path inside OUT."""
    if not several:
        return out
    stem = os.path.splitext(os.path.basename(file))[0]
    return os.path.join(out, stem if format in FOLDER_FORMATS else f"{stem}.{format}")


def field_selection(files: Sequence[str], names: list[str] | None
                    ) -> tuple[list[str] | None, list[str] | None]:
    """--columns split between the two tables of the (first) file."""
    if names is None:
        return None, None
    from ._network import read_info

    info = checked(files[0], lambda: read_info(files[0]))
    node_fields = {f.name for f in info.node_fields}
    link_fields = {f.name for f in info.link_fields}
    unknown = [n for n in names if n not in node_fields | link_fields | {"N", "A", "B"}]
    if unknown:
        raise UserError(f"{files[0]}: --columns names {unknown[0]!r}, which is neither a node "
                        "nor a link field")
    return [n for n in names if n in node_fields], [n for n in names if n in link_fields]


def export_one(file: str, target: str, format: str, args: argparse.Namespace,
               selection: tuple[list[str] | None, list[str] | None]) -> list[str]:
    from ._network import read_network

    network = checked(file, lambda: read_network(file, node_columns=selection[0],
                                                 link_columns=selection[1]))
    if format in ("csv", "parquet"):
        from ._folders import TableFormat, write_tables

        checked(target, lambda: write_tables(network, target, cast(TableFormat, format)))
    elif format == "gmns":
        from ._gmns import to_gmns

        checked(target, lambda: to_gmns(network, target, x=args.x, y=args.y))
    else:
        from ._geo import export_gis

        written = checked(target, lambda: export_gis(network, gis_path(target, format),
                                                     x=args.x, y=args.y, crs=args.crs))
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
    selection = field_selection(files, column_list(args.columns))
    if format in GIS_FORMATS and args.crs is None:
        # Said once here in the command's words, instead of once per written file by pyogrio.
        import warnings

        warnings.filterwarnings("ignore", message="'crs' was not provided")
        warnings.warn("no --crs given: the outputs have no coordinate reference system",
                      stacklevel=1)
    results = run_many(files, lambda f: export_one(f, targets[files.index(f)], format, args,
                                                   selection), args, err)
    for result in results:
        if not isinstance(result, UserError):
            out.writelines(f"{path}\n" for path in result)
    return report_errors(results, args, err)


def source_format(source: str, given: str | None) -> str:
    """The --format of an import, or the one the folder's files (or a GIS file) show."""
    if given is not None:
        return given
    from ._folders import folder_format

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
    from ._geo import format_extension, layer_file
    from ._sources import is_url

    if not format_extension(source):
        return False
    return is_url(source) or os.path.isfile(layer_file(source, "links"))


def run_import(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    format = source_format(args.source, args.format)
    if format in FORMAT_LIBRARIES:
        import_library(FORMAT_LIBRARIES[format])
    target = require_new(args.output, args.force)
    options = {"zones": args.zones, "banner": args.banner, "run_id": args.run_id,
               "left_drive": args.left_drive}
    ids: dict[str, Any] = {"node_id": args.node_id, "a_node": args.a_node, "b_node": args.b_node,
                           "renumber": args.renumber}
    if format == "gmns":
        from ._gmns import from_gmns

        if args.node_id or args.a_node or args.b_node:
            raise UserError("--node-id, --a-node and --b-node apply to CSV and Parquet folders "
                            "and GIS files; a GMNS folder names its columns")
        network = checked(args.source, lambda: from_gmns(args.source, renumber=args.renumber,
                                                         **options))
    elif format == "gis":
        import_library("geopandas")
        import_library("pyogrio")
        from ._fromgis import read_gis

        network = checked(args.source, lambda: read_gis(
            args.source, nodes_layer=args.nodes_layer, links_layer=args.links_layer,
            snap=args.snap, **ids).replace(**{k: v for k, v in options.items() if v is not None}))
    else:
        from ._folders import TableFormat, read_tables

        network = checked(args.source, lambda: read_tables(
            args.source, cast(TableFormat, format), null_to_nan=args.null_to_nan,
            null_to_empty=args.null_to_empty, **ids, **options))
    write_output(target, network.write, out)
    return EXIT_OK


# ---- subset and merge ---------------------------------------------------------------------------

def bbox_argument(text: str) -> tuple[float, ...]:
    try:
        values = tuple(float(part) for part in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 4:
        raise argparse.ArgumentTypeError(f"--bbox must be four numbers X0,Y0,X1,Y1 (got {text!r})")
    return values


def node_list(text: str) -> list[int]:
    """Node numbers from a file (separated by commas, spaces or lines) or from the text itself."""
    import re

    if os.path.isfile(text):
        with open(text, encoding="utf-8") as handle:
            text = handle.read()
    words = [word for word in re.split(r"[\s,]+", text) if word]
    bad = next((word for word in words if not word.isdigit()), None)
    if bad is not None or not words:
        raise UserError(f"--nodes must be node numbers or a file of them (found {bad!r})"
                        if bad is not None else "--nodes names no node")
    return [int(word) for word in words]


def run_subset(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ._network import read_network

    target = require_new(args.output, args.force)
    nodes = node_list(args.nodes) if args.nodes is not None else None
    network = checked(args.file, lambda: read_network(args.file))
    part = checked(args.file, lambda: network.subnetwork(nodes=nodes, bbox=args.bbox,
                                                         keep=args.keep, x=args.x, y=args.y))
    write_output(target, part.write, out, counts(part))
    return EXIT_OK


def run_merge(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from ._edit import merge
    from ._network import read_network

    target = require_new(args.output, args.force)
    base, other = (checked(file, functools.partial(read_network, file))
                   for file in (args.base, args.other))
    merged = checked(None, lambda: merge(base, other, on_conflict=args.on_conflict))
    write_output(target, merged.write, out, counts(merged))
    return EXIT_OK


def counts(network: Any) -> str:
    return f": {len(network.nodes):,} nodes, {len(network.links):,} links"


# ---- outputs and libraries ----------------------------------------------------------------------

STDOUT = "-"  # the output path that stands for standard output


def require_new(target: str, force: bool) -> str:
    """The output path, refused unless --force when writing it would replace a file or a folder
    (a device or a pipe is written into)."""
    from ._output import would_replace

    if target != STDOUT and not force and checked(target, lambda: would_replace(target)):
        raise UserError(f"{target} exists; pass --force to replace it")
    return target


def write_output(target: str, write: Callable[[str], object], out: TextIO,
                 note: str = "") -> None:
    """write(path) makes one output file, which then replaces the target (see _output), or with
    "-" goes to standard output; the path written is listed on standard output (with the
    note)."""
    from ._output import replace_file, write_to

    if target == STDOUT:
        out.flush()
        checked(target, lambda: write_to(out.buffer, write))
    else:
        checked(target, lambda: replace_file(target, write))
        out.write(f"{target}{note}\n")


def import_library(module: str) -> Any:
    import importlib

    from ._optional import EXTRAS

    try:
        return importlib.import_module(module)
    except ImportError:
        raise UserError(f"this needs {module}, which is not installed; install it with: "
                        f"pip install 'korvante[{EXTRAS[module]}]'") from None


# ---- the command --------------------------------------------------------------------------------

def checked(source: str | None, action: Callable[[], Any]) -> Any:
    """Runs an action on one file; its failure, or that of a library it calls, becomes a
    UserError naming the file."""
    try:
        return action()
    except (BrokenPipeError, UserError):
        raise  # the reader of standard output went away (see main), or already said
    except Exception as error:
        raise UserError(describe(error, source)) from error


def add_coordinate_options(parser: argparse.ArgumentParser) -> None:
    for axis in ("x", "y"):
        parser.add_argument(f"--{axis}", help=f"the node field of {axis} coordinates (found by "
                                               "name when left out)")


def build_parser() -> Parser:
    parser = Parser(prog="korvante", description="Look at, convert, compare and check network "
                    "files of transport planning.")
    parser.add_argument("--version", action="version", version=f"korvante {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)

    info = commands.add_parser(
        "info", help="header, counts, fields and file size (reads no rows)",
        description="Show each file's header values, row counts, fields and size. Only the "
                    "header is read, so this is instant at any size.",
        epilog="example: korvante info city.net scenario.net")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true",
                      help="print a JSON array with one object per file")
    info.set_defaults(run=run_info)

    head = commands.add_parser(
        "head", help="the first rows of a table",
        description="Show the first rows of the link table (or the node table) as an aligned "
                    "table.", epilog="example: korvante head city.net --nodes -n 5 --columns x,y")
    which = head.add_mutually_exclusive_group()
    which.add_argument("--nodes", action="store_true", help="the node table")
    which.add_argument("--links", action="store_true", help="the link table (the default)")
    head.add_argument("file", metavar="FILE")
    head.add_argument("-n", dest="rows", type=int, default=10, help="rows to show (default 10)")
    head.add_argument("--columns", help="fields to show, separated by commas")
    head.set_defaults(run=run_head)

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
    export.add_argument("--columns", help="the fields to export, separated by commas")
    export.add_argument("--x", help="the node field of x coordinates (GIS and GMNS)")
    export.add_argument("--y", help="the node field of y coordinates (GIS and GMNS)")
    export.add_argument("--crs", help="the coordinate reference system of GIS outputs")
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
    importer.add_argument("--run-id", help="the run id (default: korvante.json's, or empty)")
    importer.add_argument("--left-drive", action=argparse.BooleanOptionalAction,
                          help="left-hand traffic (default: korvante.json's, or right-hand)")
    importer.add_argument("--null-to-nan", action="store_true",
                          help="read a null number of a Parquet table as NaN (refused otherwise)")
    importer.add_argument("--null-to-empty", action="store_true",
                          help="read a null string of a Parquet table as an empty string (refused "
                               "otherwise)")
    importer.add_argument("--force", action="store_true", help="replace an existing output")
    importer.set_defaults(run=run_import)

    subset = commands.add_parser(
        "subset", help="the part of a network in a box or around chosen nodes",
        description="Write the part of FILE whose nodes lie in a box, or are the nodes named, "
                    "to OUT: the links with both ends chosen, or with --keep touching those "
                    "with one end chosen and their other end nodes.",
        epilog="example: korvante subset city.net centre.net --bbox 0,0,5000,5000")
    subset.add_argument("file", metavar="FILE")
    subset.add_argument("output", metavar="OUT")
    choice = subset.add_mutually_exclusive_group(required=True)
    choice.add_argument("--bbox", type=bbox_argument, metavar="X0,Y0,X1,Y1",
                        help="the box of the nodes to keep (boundaries included)")
    choice.add_argument("--nodes", metavar="FILE_OR_LIST",
                        help="node numbers separated by commas, or a file of them")
    subset.add_argument("--keep", choices=("inside", "touching"), default="inside",
                        help="the links to keep (default: inside, both ends chosen)")
    add_coordinate_options(subset)
    subset.add_argument("--force", action="store_true", help="replace an existing output")
    subset.set_defaults(run=run_subset)

    merger = commands.add_parser(
        "merge", help="the nodes and links of two files in one",
        description="Write the nodes and links of BASE and OTHER to OUT: nodes matched by "
                    "number, links by A and B, OTHER's new rows after BASE's. A node or link in "
                    "both with different values is an error unless --on-conflict says which "
                    "wins. The header and lookup tables are BASE's.",
        epilog="example: korvante merge base.net project.net scenario.net")
    merger.add_argument("base", metavar="BASE")
    merger.add_argument("other", metavar="OTHER")
    merger.add_argument("output", metavar="OUT")
    merger.add_argument("--on-conflict", choices=("first", "last"), default="error",
                        help="on different values: keep BASE's (first) or take OTHER's (last)")
    merger.add_argument("--force", action="store_true", help="replace an existing output")
    merger.set_defaults(run=run_merge)

    validate = commands.add_parser(
        "validate", help="check files for links to missing nodes, repeats, NaN and more",
        description="Check each file's content: links whose ends are not nodes, links from a "
                    "node to itself, repeated node numbers and (A, B) pairs, NaN and infinite "
                    "values, empty tables. Exit status 1 when anything is found.",
        epilog="example: korvante validate scenarios/*.net -j 4")
    validate.add_argument("files", nargs="+", metavar="FILE")
    validate.add_argument("--json", action="store_true",
                          help="print a JSON array with one object per file")
    add_many_options(validate)
    validate.set_defaults(run=run_validate)

    diff = commands.add_parser(
        "diff", help="what changed between two files",
        description="Compare two files: header values, lookup tables, fields, and the rows "
                    "(nodes by N, links by A and B). Exit status 0 when they are equal, 1 when "
                    "they differ, 2 on error.",
        epilog="example: korvante diff base.net scenario.net --atol 1e-6")
    diff.add_argument("a", metavar="A")
    diff.add_argument("b", metavar="B")
    diff.add_argument("--atol", type=tolerance, default=0.0,
                      help="absolute tolerance for numbers (default 0)")
    diff.add_argument("--rtol", type=tolerance, default=0.0,
                      help="relative tolerance for numbers (default 0)")
    diff.add_argument("--json", action="store_true", help="print the counts as one JSON object")
    diff.set_defaults(run=run_diff)

    plot = commands.add_parser(
        "plot", help="draw the links to a picture",
        description="Draw the links as straight lines between their nodes, coloured by a field, "
                    "to a PNG (or another format matplotlib writes, by the extension). Needs "
                    "the plot extra.",
        epilog="example: korvante plot city.net -o city.png --column capacity")
    plot.add_argument("file", metavar="FILE")
    plot.add_argument("-o", "--output", required=True, metavar="OUT",
                      help="the picture to write, or - for a PNG on standard output")
    plot.add_argument("--column", help="a link field to colour by")
    add_coordinate_options(plot)
    plot.add_argument("--vmin", type=float, help="the value of the colour range's low end "
                      "(default: the 2nd percentile of the --column's values)")
    plot.add_argument("--vmax", type=float, help="the value of the colour range's high end "
                      "(default: the 98th percentile)")
    plot.add_argument("--cmap", help="a matplotlib colormap name (default viridis; tab10 or "
                                     "tab20 for a string field)")
    plot.add_argument("--title", help="the picture's title (default: the file's name, its "
                                      "banner beneath; '' for none)")
    plot.add_argument("--dpi", type=int, default=125, help="dots per inch (default 125)")
    plot.add_argument("--force", action="store_true", help="replace an existing output")
    plot.set_defaults(run=run_plot)

    view = commands.add_parser(
        "view", help="an interactive map in the browser (of one file, or of two compared)",
        description="Write an interactive map of the links, coloured by a field, as one HTML "
                    "page that needs nothing from the internet: pan and zoom, hover for a "
                    "link's values, search a node or a link by number. With two files, the "
                    "map of their comparison: links added, removed, changed and unchanged. "
                    "Without -o, the page goes to a temporary file opened in the default "
                    "browser.",
        epilog="example: korvante view city.net --column capacity -o city.html")
    view.add_argument("files", nargs="+", metavar="FILE", help="a file, or two to compare")
    view.add_argument("--column", help="a link field to colour by (with two files: count as "
                                       "changed only the links whose value of it changed)")
    view.add_argument("-o", "--output", metavar="OUT.html", help="the page to write")
    add_coordinate_options(view)
    view.add_argument("--force", action="store_true", help="replace an existing output")
    view.set_defaults(run=run_view)

    for command in commands.choices.values():
        command.set_defaults(options=frozenset(
            name for action in command._actions for name in action.option_strings))
    return parser


def show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                 file: TextIO | None = None, line: str | None = None) -> None:
    """A warning as one line, without the source line Python would show beneath it."""
    (file or sys.stderr).write(f"korvante: warning: {message}\n")


def main(argv: Sequence[str] | None = None) -> int:
    import warnings

    warnings.showwarning = show_warning
    # A warning of every file alike is said once. Only these kinds: the others (a library's
    # deprecations) stay hidden from the command's users, as Python hides them by default.
    for category in (UserWarning, RuntimeWarning):
        warnings.simplefilter("once", category)
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args, sys.stdout, sys.stderr)
        return status
    except UserError as error:
        return fail(str(error), sys.stderr, args.options)
    except KeyboardInterrupt:
        return fail("interrupted", sys.stderr)
    except BrokenPipeError:
        # The reader went away (`korvante head ... | head -1`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
