"""Builds a network file from tables, then inspects it, reads it back and hands it to DataFrames.

By default the network is a seeded synthetic city; given a folder holding nodes.csv and
links.csv, it is built from those tables instead. Prints a short summary with timings.

    python examples/demo.py                     # synthetic city, 20 000 links
    python examples/demo.py --links 1000000     # a bigger city
    python examples/demo.py path/to/folder      # nodes.csv + links.csv
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import sys
import tempfile
import textwrap
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

import korvante
import network_sources

T = TypeVar("T")


class Stopwatch:
    """Runs steps and keeps how long each took."""

    def __init__(self) -> None:
        self.steps: list[tuple[str, float]] = []

    def run(self, label: str, step: Callable[[], T]) -> T:
        start = time.perf_counter()
        result = step()
        self.steps.append((label, time.perf_counter() - start))
        return result


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Build a network file from tables, write it, inspect it, read it back in "
                    "full and by field, and hand its links to DataFrame libraries.")
    parser.add_argument("folder", nargs="?", type=Path,
                        help="a folder with nodes.csv and links.csv (default: a synthetic city)")
    parser.add_argument("--links", type=int, default=20_000,
                        help="link count of the synthetic city (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=7,
                        help="seed of the synthetic city (default: %(default)s)")
    parser.add_argument("--column", help="numeric link field to summarise "
                                         "(default: the first numeric link field)")
    parser.add_argument("--output", type=Path,
                        help="where to write the network file (default: a temporary directory)")
    args = parser.parse_args(argv)
    if args.folder is not None:
        missing = [name for name in ("nodes.csv", "links.csv")
                   if not (args.folder / name).is_file()]
        if missing:
            parser.error(f"{args.folder} has no {' and no '.join(missing)}")
    if args.links < 1:
        parser.error("--links must be at least 1")
    return args


def table_line(title: str, rows: int, fields: Sequence[korvante.Field]) -> str:
    """One table: its row count and its fields, numeric unless marked, wrapped under the title."""
    def one(field: korvante.Field) -> str:
        if field.type == "string":
            return f"{field.name} (string, max {field.max_size} bytes)"
        return field.name
    names = ", ".join(one(field) for field in fields) or "no fields"
    return textwrap.fill(f"{rows:,} rows: {names}", width=96, initial_indent=f"{title:<10}",
                         subsequent_indent=" " * 10)


def summary_column(fields: Sequence[korvante.Field], wanted: str | None) -> str | None:
    numeric = [field.name for field in fields if field.type == "numeric"]
    if wanted is not None:
        if wanted not in numeric:
            raise SystemExit(f"demo: no numeric link field {wanted!r} (there are: "
                             f"{', '.join(numeric) or 'none'})")
        return wanted
    return numeric[0] if numeric else None


def statistics_text(values: NDArray[np.float64]) -> str:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return f"{values.size:,} values, none finite"
    text = (f"min {finite.min():,.3f}  mean {finite.mean():,.3f}  median {np.median(finite):,.3f}"
            f"  max {finite.max():,.3f}")
    if finite.size < values.size:
        text += f"  ({values.size - finite.size:,} not finite)"
    return text


def lookup_text(speed: NDArray[np.float64], capacity: NDArray[np.float64]) -> str:
    """The range of each lookup table, or that it is unset (all zero, as in a file whose source
    had none)."""
    def one(name: str, table: NDArray[np.float64]) -> str:
        if not table.any():
            return f"{name} all zero (unset)"
        return f"{name} {table.min():g} to {table.max():g}"
    return f"{one('speeds', speed)}, {one('capacities', capacity)}"


def size_text(size: int) -> str:
    if size < 10_000:
        return f"{size:,} bytes"
    if size < 10_000_000:
        return f"{size / 1e3:,.1f} kB"
    return f"{size / 1e6:,.1f} MB"


def imported(module: str) -> bool:
    """Whether the environment has the library; imported here, so that its import is not timed."""
    if importlib.util.find_spec(module) is None:
        return False
    importlib.import_module(module)
    return True


def conversions(links: korvante.Table) -> dict[str, Callable[[], Any]]:
    """The DataFrame libraries this environment has, each taking the link table."""
    available = {"pyarrow": ("to_arrow", links.to_arrow), "polars": ("to_polars", links.to_polars),
                 "pandas": ("to_pandas", links.to_pandas)}
    return {f"links.{name}()": convert for module, (name, convert) in available.items()
            if imported(module)}


def run(args: argparse.Namespace, path: Path) -> None:
    clock = Stopwatch()
    if args.folder is None:
        title = f"synthetic city, {args.links:,} links requested, seed {args.seed}"
        parts = clock.run("build tables (generator)",
                          lambda: network_sources.generate(args.links, args.seed))
    else:
        title = f"tables from {args.folder}"
        parts = clock.run("build tables (CSV)", lambda: network_sources.from_csv_folder(args.folder))
    nodes, links = parts.tables()

    built = clock.run("Network(nodes, links)",
                      lambda: korvante.Network(nodes, links, **parts.header()))
    clock.run("Network.write", lambda: built.write(path))
    size = path.stat().st_size
    info = clock.run("read_info", lambda: korvante.read_info(path))
    network = clock.run("read_network", lambda: korvante.read_network(path))
    column = summary_column(info.link_fields, args.column)
    selected = clock.run("read_network (one field each)", lambda: korvante.read_network(
        path, node_columns=[f.name for f in info.node_fields[:1]],
        link_columns=[column] if column else []))
    for label, convert in conversions(network.links).items():
        clock.run(label, convert)
    again = clock.run("Network.to_bytes", network.to_bytes)

    print(f"korvante demo: {title}\n")
    where = path if args.output is not None else "a temporary file, removed at the end"
    print(f"File      {where}  ({size_text(size)})")
    print(f"Header    {info.banner!r}, run {info.run_id!r}, {info.zones:,} zones, "
          f"{'left' if info.left_drive else 'right'}-hand traffic")
    print(table_line("Nodes", info.node_count, info.node_fields))
    print(table_line("Links", info.link_count, info.link_fields))
    ids = network.nodes["N"]
    if ids.size:
        print(f"Node ids  {ids.min():,} to {ids.max():,}")
    print(f"Lookup    {lookup_text(info.speed, info.capacity)}")
    print(f"Selected  read_network kept nodes: {selected.nodes.column_names}, "
          f"links: {selected.links.column_names}")

    if column:
        print(f"\nlinks.{column}: {statistics_text(network.links[column])}")
    for field in network.links.fields:
        if field.type == "string":
            texts = network.links[field.name]
            filled = texts[texts != ""]
            share = filled.size / texts.size if texts.size else 0.0
            examples = ", ".join(repr(t) for t in list(dict.fromkeys(filled.tolist()))[:3])
            print(f"links.{field.name}: {share:.1%} of rows filled; e.g. {examples or 'none'}")

    print("\nTimings")
    for label, seconds in clock.steps:
        rate = ""
        if label in ("Network.write", "read_network", "Network.to_bytes"):
            rate = f"  {size / seconds / 1e6:8,.0f} MB/s" if seconds > 0 else ""
        print(f"  {label:<32}{seconds * 1e3:10.2f} ms{rate}")
    same = again == path.read_bytes()
    print("\nRead and written again: " + ("the same bytes as the file." if same else
          "differs from the file (strings with trailing blanks or values the format rounds)."))


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(argv)
    try:
        if args.output is not None:
            run(args, args.output)
        else:
            with tempfile.TemporaryDirectory(prefix="korvante-demo-") as folder:
                run(args, Path(folder) / "network.net")
    except korvante.KorvanteError as error:
        print(f"demo: {type(error).__name__} ({error.kind}): {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
