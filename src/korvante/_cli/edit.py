"""`korvante subset` and `korvante merge`: a part of a network, and two networks in one."""

from __future__ import annotations

import argparse
import functools
import os
from typing import TYPE_CHECKING, Any, TextIO

from .common import (
    EXIT_OK,
    UserError,
    add_coordinate_options,
    checked,
    describe,
    require_new,
    write_output,
)

if TYPE_CHECKING:
    from .common import Commands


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
    from .._network.read import read_network

    target = require_new(args.output, args.force)
    nodes = node_list(args.nodes) if args.nodes is not None else None
    network = checked(args.file, lambda: read_network(args.file))
    part = checked(args.file, lambda: network.subnetwork(nodes=nodes, bbox=args.bbox,
                                                         keep=args.keep, x=args.x, y=args.y))
    if len(part.links) == 0:
        # Most often a box in the wrong place or order: say where the nodes are.
        where = f" ({extent(network, args.x, args.y)})" if args.bbox is not None else ""
        raise UserError(f"{args.file}: the subset holds no link{where}; nothing written")
    write_output(target, part.write, out, counts(part))
    return EXIT_OK


def extent(network: Any, x: str | None, y: str | None) -> str:
    """Where the network's nodes lie, as the --bbox that holds them all."""
    import numpy as np

    from .._network.coords import coordinate_fields

    x, y = coordinate_fields(network.nodes, x, y)
    xs, ys = network.nodes[x], network.nodes[y]
    placed = np.isfinite(xs) & np.isfinite(ys)
    if not placed.any():
        return "the network has no node with coordinates"
    xs, ys = xs[placed], ys[placed]
    return (f"its nodes lie within --bbox {xs.min():g},{ys.min():g},{xs.max():g},{ys.max():g}")


def run_merge(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._analysis.edit import merge
    from .._network.read import read_network

    target = require_new(args.output, args.force)
    base, other = (checked(file, functools.partial(read_network, file))
                   for file in (args.base, args.other))
    merged = checked(None, lambda: merge(base, other, on_conflict=args.on_conflict))
    write_output(target, merged.write, out, counts(merged))
    return EXIT_OK


def mapping_file(path: str) -> dict[int, int]:
    """The old and new numbers of a CSV file of two columns (a header, then a pair a line)."""
    import csv

    try:
        with open(path, newline="", encoding="utf-8") as handle:
            rows = list(csv.reader(handle))
    except OSError as error:
        raise UserError(describe(error, path)) from None
    pairs: dict[int, int] = {}
    for line, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        try:
            old, new = (int(cell) for cell in row)
        except ValueError:
            raise UserError(f"{path}: line {line} is not two node numbers, old and new "
                            f"({','.join(row)!r})") from None
        pairs[old] = new
    return pairs


def run_renumber(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._network.read import read_network

    target = require_new(args.output, args.force)
    table_target = require_new(args.table, args.force) if args.table else None
    if args.start is not None and args.mapping is not None:
        raise UserError("--start numbers the nodes in order, --mapping as it says: give one")
    mapping = mapping_file(args.mapping) if args.mapping is not None else None
    network = checked(args.file, lambda: read_network(args.file))
    renumbered, table = checked(args.mapping or args.file,
                                lambda: network.renumber(mapping, start=args.start))
    moved = int((table["old"] != table["new"]).sum())
    write_output(target, renumbered.write, out, f": {moved:,} of {len(table):,} nodes "
                                                f"renumbered")
    if table_target is not None:
        from .._io.exact_csv import backend

        write_output(table_target, lambda path: backend().write(
            path, ["old", "new"], [table.column("old"), table.column("new")]), out)
    return EXIT_OK


def counts(network: Any) -> str:
    return f": {len(network.nodes):,} nodes, {len(network.links):,} links"


def add_commands(commands: Commands) -> None:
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

    renumber = commands.add_parser(
        "renumber", help="new node numbers, the links following",
        description="Write FILE to OUT with new node numbers: the zones (nodes 1 to the zone "
                    "count) keep theirs unless --mapping names them; the other nodes are "
                    "numbered from --start (default: the zone count + 1) in table order, or as "
                    "--mapping says. The links follow.",
        epilog="example: korvante renumber city.net city-new.net --start 10001 --table map.csv")
    renumber.add_argument("file", metavar="FILE")
    renumber.add_argument("output", metavar="OUT")
    renumber.add_argument("--start", type=int, help="the first new number")
    renumber.add_argument("--mapping", metavar="CSV", help="a CSV file of old and new numbers "
                          "(a header line, then one pair a line)")
    renumber.add_argument("--table", metavar="CSV",
                          help="also write the old and new numbers to this CSV file")
    renumber.add_argument("--force", action="store_true", help="replace existing outputs")
    renumber.set_defaults(run=run_renumber)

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
