"""The `korvante` command: look at, convert, compare and check network files from the shell.

Every subcommand is a thin layer over the package's functions. A user's mistake (a missing or
damaged file, a bad option, an existing output) is one line on standard error and exit status
2, never a traceback; outputs are written whole or not at all.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any, NoReturn, TextIO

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
        text = str(error)
        prefix = f"at byte offset {error.offset}: "
        if error.offset is not None and text.startswith(prefix):
            text = text[len(prefix):]
        at = f" at byte offset {error.offset}" if error.offset is not None else ""
        return f"{where}{error.kind}{at}: {text}"
    if isinstance(error, OSError) and error.strerror:
        return f"{where}{error.strerror}"
    return f"{where}{error}"


def fail(message: str, stream: TextIO) -> int:
    stream.write(f"korvante: error: {message}\n")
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
    side = "left" if info["left_drive"] else "right"
    return [f"{info['file']}  ({size_text(info['size'])})",
            f"  banner   {info['banner']}",
            f"  run id   {info['run_id']}",
            f"  zones    {info['zones']:,}, {side}-hand traffic",
            f"  nodes    {info['node_count']:,} rows: {fields_text(info['node_fields'])}",
            f"  links    {info['link_count']:,} rows: {fields_text(info['link_fields'])}"]


def aligned(rows: list[list[str]], right: set[int]) -> list[str]:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.rjust(w) if i in right else cell.ljust(w)
                      for i, (cell, w) in enumerate(zip(row, widths))).rstrip() for row in rows]


def info_table(infos: list[dict[str, Any]]) -> list[str]:
    rows = [["file", "size", "nodes", "links", "zones", "node fields", "link fields", "banner"]]
    rows += [[i["file"], size_text(i["size"]), f"{i['node_count']:,}", f"{i['link_count']:,}",
              f"{i['zones']:,}", str(len(i["node_fields"])), str(len(i["link_fields"])),
              i["banner"]] for i in infos]
    return aligned(rows, right={1, 2, 3, 4, 5, 6})


def run_info(args: argparse.Namespace, out: TextIO) -> int:
    infos = [checked(path, lambda p=path: info_json(p)) for path in args.files]
    if args.json:
        json_dump(infos, out)
    elif len(infos) == 1:
        out.write("\n".join(info_block(infos[0])) + "\n")
    else:
        out.write("\n".join(info_table(infos)) + "\n")
    return EXIT_OK


# ---- head -------------------------------------------------------------------------------------

def column_list(text: str | None) -> list[str] | None:
    if text is None:
        return None
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise UserError("--columns names no column")
    return names


def run_head(args: argparse.Namespace, out: TextIO) -> int:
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
    rows = table.head(args.rows)
    out.write("\n".join(aligned_lines(rows, len(rows))) + "\n")
    if len(table) > len(rows):
        out.write(f"({len(rows):,} of {len(table):,} {side})\n")
    return EXIT_OK


# ---- the command --------------------------------------------------------------------------------

def checked(source: str, action: Callable[[], Any]) -> Any:
    """Runs an action on one file; its failure becomes a UserError naming the file."""
    try:
        return action()
    except (KorvanteError, OSError, ValueError, TypeError) as error:
        raise UserError(describe(error, source)) from error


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
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args, sys.stdout)
        return status
    except UserError as error:
        return fail(str(error), sys.stderr)
    except KeyboardInterrupt:
        return fail("interrupted", sys.stderr)
    except BrokenPipeError:
        # The reader went away (`korvante head ... | head -1`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
