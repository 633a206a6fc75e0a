"""`korvante diff`: what changed between two files, with the exit status of `diff`; and the
changes as a patch."""

from __future__ import annotations

import argparse
import functools
from typing import TYPE_CHECKING, Any, TextIO

from .common import (
    EXIT_DIFFERENT,
    EXIT_OK,
    STDOUT,
    UserError,
    checked,
    for_shell,
    json_dump,
    require_new,
    tolerance,
)

if TYPE_CHECKING:
    from .common import Commands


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
    from .._analysis.diff import diff
    from .._network.read import read_network

    if args.patch == STDOUT:
        raise UserError("--patch needs a file: standard output is the comparison's")
    target = require_new(args.patch, args.force) if args.patch else None
    a, b = (checked(file, functools.partial(read_network, file)) for file in (args.a, args.b))
    result = checked(None, lambda: diff(a, b, atol=args.atol, rtol=args.rtol))
    if target is not None:
        write_patch(result, target)
    if args.json:
        json_dump(diff_json(args.a, args.b, result), out)
    else:
        out.write(for_shell(result.summary(), args.options) + "\n")
    return EXIT_DIFFERENT if result else EXIT_OK


def write_patch(result: Any, target: str) -> None:
    """The patch of the comparison to the target, named for the file (bypass.json is the patch
    "bypass"). Standard output stays the comparison's."""
    import os

    from .._network.outputs import replace_file

    name = os.path.splitext(os.path.basename(target))[0] or "patch"
    text = result.to_patch(name=name).to_json()

    def write(path: str) -> None:
        with open(path, "w", encoding="utf-8", newline="\n") as file:
            file.write(text)

    checked(target, lambda: replace_file(target, write))


def add_commands(commands: Commands) -> None:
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
    diff.add_argument("--patch", metavar="PATCH.json",
                      help="also write the differences as a patch, to apply to A with "
                           "`korvante apply` (named for the file)")
    diff.add_argument("--force", action="store_true", help="replace an existing patch file")
    diff.set_defaults(run=run_diff)
