"""`korvante apply` and `korvante conflicts`: a scenario built from a base and patches, and
patches checked against each other (and against a base)."""

from __future__ import annotations

import argparse
import functools
import json
from typing import TYPE_CHECKING, Any, TextIO

from .common import (
    EXIT_DIFFERENT,
    EXIT_OK,
    UserError,
    checked,
    json_dump,
    require_new,
    write_output,
)

if TYPE_CHECKING:
    from .common import Commands

MAX_ID = 2**31 - 1


def printable(text: str) -> str:
    """Text of a file as a terminal shows it: control characters escaped."""
    return "".join(c if c.isprintable() else json.dumps(c)[1:-1] for c in text)


def node_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_ID:
        raise argparse.ArgumentTypeError(f"must be a node number from 1 to {MAX_ID} (got "
                                         f"{text!r})")
    return value


def read_patches(files: list[str]) -> list[Any]:
    """The patches of the files; a mistake of a file names the file (the reader's errors do)."""
    from .._analysis.patch_json import read_patch

    return [checked(None, functools.partial(read_patch, file)) for file in files]


def run_apply(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._analysis.patch_apply import PatchMismatch, apply
    from .._network.read import read_network

    target = require_new(args.output, args.force)
    base = checked(args.base, lambda: read_network(args.base))
    patches = read_patches(args.patches)

    def applied() -> Any:
        try:
            return apply(base, *patches, on_mismatch=args.on_mismatch,
                         new_ids_from=args.new_ids_from, report=True)
        except PatchMismatch as error:
            file = next(f for f, p in zip(args.patches, patches) if p.name == error.patch)
            raise UserError(f"{file}: {printable(str(error))}") from None

    scenario, report = checked(None, applied)
    note = f": {len(scenario.nodes):,} nodes, {len(scenario.links):,} links"
    new = report.new_ids["new"]
    if len(new):
        note += f"; {len(new):,} new node{'s' * (len(new) > 1)} numbered from {new.min()}"
    skipped = int((report.mismatches["action"] == "skipped").sum())
    if args.on_mismatch == "skip" and skipped:
        note += f"; {skipped:,} mismatched edit{'s' * (skipped > 1)} skipped"
    write_output(target, scenario.write, out, note)
    return EXIT_OK


def conflict_line(row: dict[str, str]) -> str:
    where = row["table"] + (f" {row['key']}" if row["key"] else "")
    if row["field"]:
        where += (f", field {row['field']!r}" if row["table"] in ("nodes", "links")
                  else f" {row['field']}")
    if row["kind"] == "base-mismatch":
        what = (f"{row['first']!r} expects {row['first_value']}, the base holds "
                f"{row['second_value']}")
    else:
        what = (f"{row['first']!r} {row['first_value']}, {row['second']!r} "
                f"{row['second_value']}")
    return printable(f"{row['kind']}: {where}: {what}")


def run_conflicts(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._analysis.conflicts import conflicts
    from .._network.read import read_network

    base = checked(args.base, lambda: read_network(args.base)) if args.base else None
    patches = read_patches(args.patches)
    found = checked(None, lambda: conflicts(*patches, base=base))
    columns = {name: found[name].tolist() for name in found.column_names}
    rows = [dict(zip(columns, values)) for values in zip(*columns.values())]
    if args.json:
        json_dump({"patches": args.patches, "base": args.base, "conflicts": rows}, out)
    else:
        count = f"{len(rows)} conflict{'s' * (len(rows) != 1)}" if rows else "no conflicts"
        among = (f" among {len(patches)} patch{'es' * (len(patches) != 1)}"
                 + (" and the base" if args.base else ""))
        out.write(count + among + "\n" + "".join(f"  {conflict_line(r)}\n" for r in rows))
    return EXIT_DIFFERENT if rows else EXIT_OK


def add_commands(commands: Commands) -> None:
    applier = commands.add_parser(
        "apply", help="a scenario: a base with patches applied in order",
        description="Apply the patches (JSON files written by `korvante diff --patch` or by "
                    "hand) to BASE in the order given, each checked against what it finds: a "
                    "changed value its old value, an added row no row with its key, a removed "
                    "row its row. A mismatch is an error, and nothing is written, unless "
                    "--on-mismatch says otherwise. Nodes added with provisional (negative) "
                    "numbers get the next free numbers.",
        epilog="example: korvante apply base.net bypass.json widening.json -o scenario.net")
    applier.add_argument("base", metavar="BASE")
    applier.add_argument("patches", nargs="+", metavar="PATCH")
    applier.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="the network file to write")
    applier.add_argument("--on-mismatch", choices=("error", "warn", "skip"), default="error",
                         help="on a mismatch: stop (error, the default), apply the patch's "
                              "values with a warning (warn), or leave those rows as they are "
                              "(skip)")
    applier.add_argument("--new-ids-from", type=node_number, metavar="N",
                         help="the first number for provisional nodes (default: above the "
                              "base's highest node)")
    applier.add_argument("--force", action="store_true", help="replace an existing output")
    applier.set_defaults(run=run_apply)

    checker = commands.add_parser(
        "conflicts", help="the edits of patches that do not commute",
        description="List the pairs of edits of different patches that do not commute: one "
                    "value set to two values, a row removed by one and changed by another, one "
                    "key added twice with different values, a field removed by one and written "
                    "by another, a node removed by one and linked to by another. With --base, "
                    "also each edit that does not find in BASE what it expects. Exit status 0 "
                    "without conflicts, 1 with some, 2 on error.",
        epilog="example: korvante conflicts bypass.json widening.json --base base.net")
    checker.add_argument("patches", nargs="+", metavar="PATCH")
    checker.add_argument("--base", metavar="BASE", help="check each patch against this file too")
    checker.add_argument("--json", action="store_true",
                         help="print the conflicts as one JSON object")
    checker.set_defaults(run=run_conflicts)
