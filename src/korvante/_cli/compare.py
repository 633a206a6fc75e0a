"""`korvante diff`: what changed between two files, with the exit status of `diff`; and the
changes as a patch."""

from __future__ import annotations

import argparse
import functools
import math
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TextIO

from .._tables.keys import KEY_COLUMNS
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


def json_value(value: Any) -> Any:
    """A value of a change as JSON holds it: a number that JSON has no number for as the text
    a patch file spells it with ("NaN", "-NaN", "Infinity", "-Infinity")."""
    if isinstance(value, float) and not math.isfinite(value):
        from .._analysis.patch_json import spelled

        return spelled(value)
    return value


def table_details(part: Any, convert: Callable[[Any], Any] = json_value
                  ) -> dict[str, list[dict[str, Any]]]:
    """The keys of the added and removed rows, and each changed value with its key (its old and
    new value through convert)."""
    keys = KEY_COLUMNS[part.table]

    def key_rows(table: Any) -> list[dict[str, Any]]:
        return [dict(zip(keys, row)) for row in zip(*(table[k].tolist() for k in keys))]

    changed = [
        {**dict(zip(keys, row[:len(keys)])), "field": row[-3], "old": convert(row[-2]),
         "new": convert(row[-1])}
        for table in (part.numeric_changes, part.string_changes)
        for row in zip(*(table[k].tolist() for k in (*keys, "field", "old", "new")))]
    changed.sort(key=lambda change: tuple(change[k] for k in keys))
    return {"added_keys": key_rows(part.added), "removed_keys": key_rows(part.removed),
            "changes": changed}


def details_text(result: Any) -> list[str]:
    """The lines of --details: the fields added or removed, then each table's added, removed
    and changed rows by key, with each changed value's field, old and new value."""
    def key(change: dict[str, Any], keys: tuple[str, ...]) -> str:
        return " ".join(f"{k}={change[k]}" for k in keys)

    def shown(value: Any) -> str:
        return repr(value) if isinstance(value, str) else str(json_value(value))

    lines = []
    schema = result.schema.to_numpy()
    for table, name, change, old, new in zip(*(schema[k].tolist() for k in
                                               ("table", "field", "change", "old", "new"))):
        declared = {"added": new, "removed": old}.get(change, f"{old} → {new}")
        what = change if change in ("added", "removed") else f"{change} changed"
        lines.append(f"schema: {table} field {name!r} {what} ({declared})")
    for part in (result.nodes, result.links):
        keys = KEY_COLUMNS[part.table]
        details = table_details(part, lambda value: value)
        for kind in ("added", "removed"):
            lines += [f"{part.table} {kind}: {key(row, keys)}" for row in details[f"{kind}_keys"]]
        lines += [f"{part.table} changed: {key(change, keys)} {change['field']}: "
                  f"{shown(change['old'])} → {shown(change['new'])}"
                  for change in details["changes"]]
    return lines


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
        shown = diff_json(args.a, args.b, result)
        if args.details:
            for part in (result.nodes, result.links):
                shown[part.table] |= table_details(part)
        json_dump(shown, out)
    else:
        out.write(for_shell(result.summary(), args.options) + "\n")
        if args.details and result:
            out.write("\n" + "".join(f"{line}\n" for line in details_text(result)))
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
    diff.add_argument("--details", action="store_true",
                      help="also list which: the fields added or removed, and the rows added, "
                           "removed and changed by key, with each changed value's field, old "
                           "and new value (with --json: added_keys, removed_keys and changes "
                           "under nodes and links)")
    diff.add_argument("--patch", metavar="PATCH.json",
                      help="also write the differences as a patch, to apply to A with "
                           "`korvante apply` (named for the file)")
    diff.add_argument("--force", action="store_true", help="replace an existing patch file")
    diff.set_defaults(run=run_diff)
