"""`korvante info` and `korvante head`: a file's header, counts and fields, and the first rows of
one of its tables."""

from __future__ import annotations

import argparse
import functools
import os
from typing import TYPE_CHECKING, Any, TextIO

from .common import EXIT_OK, UserError, checked, column_list, json_dump
from .many_files import guarded, report_errors

if TYPE_CHECKING:
    from .common import Commands


def size_text(size: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return f"{size / scale:,.1f} {unit}"
    return f"{size} bytes"


def field_json(field: Any) -> dict[str, Any]:
    return {"name": field.name, "type": field.type, "max_size": field.max_size}


def info_json(path: str) -> dict[str, Any]:
    from .._network.read import read_info

    info = read_info(path)
    return {"file": path, "size": os.path.getsize(path), "banner": info.banner,
            "run_id": info.run_id, "zones": info.zones, "left_drive": info.left_drive,
            "node_count": info.node_count, "link_count": info.link_count,
            "node_fields": [field_json(f) for f in info.node_fields],
            "link_fields": [field_json(f) for f in info.link_fields]}


def fields_text(fields: list[dict[str, Any]]) -> str:
    from .._tables.views import printable

    def one(field: dict[str, Any]) -> str:
        if field["type"] == "string":
            return f"{printable(field['name'])} (string, max {field['max_size']})"
        return f"{printable(field['name'])} (numeric)"
    return ", ".join(one(f) for f in fields) or "no fields"


def info_block(info: dict[str, Any]) -> list[str]:
    import textwrap

    from .._tables.views import printable

    def table(title: str, rows: int, fields: list[dict[str, Any]]) -> list[str]:
        return textwrap.wrap(f"{rows:,} rows: {fields_text(fields)}", width=96,
                             initial_indent=f"  {title:<9}", subsequent_indent=" " * 11)

    side = "left" if info["left_drive"] else "right"
    return [f"{printable(info['file'])}  ({size_text(info['size'])})",
            f"  banner   {printable(info['banner'])}",
            f"  run id   {printable(info['run_id'])}",
            f"  zones    {info['zones']:,}, {side}-hand traffic",
            *table("nodes", info["node_count"], info["node_fields"]),
            *table("links", info["link_count"], info["link_fields"])]


def info_table(infos: list[dict[str, Any]]) -> list[str]:
    from .._tables.views import aligned, printable

    rows = [["file", "size", "nodes", "links", "zones", "node fields", "link fields", "banner"]]
    rows += [[printable(i["file"]), size_text(i["size"]), f"{i['node_count']:,}",
              f"{i['link_count']:,}", f"{i['zones']:,}", str(len(i["node_fields"])),
              str(len(i["link_fields"])), printable(i["banner"])] for i in infos]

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


def known_fields(file: str, side: str, columns: list[str]) -> None:
    """Refuses a --columns name that the table lacks, naming the fields it has."""
    from .._network.read import read_info

    info = checked(file, lambda: read_info(file))
    fields = [f.name for f in (info.node_fields if side == "nodes" else info.link_fields)]
    structural = ("N",) if side == "nodes" else ("A", "B")
    unknown = next((name for name in columns if name not in fields + list(structural)), None)
    if unknown is not None:
        table = side[:-1]
        raise UserError(f"{file}: --columns names {unknown!r}, which is not a {table} field; "
                        f"the {table} fields are {', '.join(fields) or 'none'}")


def run_head(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._network.read import read_network
    from .._tables.views import aligned_lines

    if args.rows < 0:
        raise UserError("-n must be 0 or more")
    columns = column_list(args.columns)
    side = "nodes" if args.nodes else "links"
    if columns is not None:
        known_fields(args.file, side, columns)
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


def add_commands(commands: Commands) -> None:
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
