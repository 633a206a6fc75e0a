"""Builds a network file from parts, then inspects it, reads it back and takes a snapshot.

By default the network is a seeded synthetic city; given a folder holding nodes.csv and
links.csv, it is built from those tables instead. Prints a short summary with timings.

    python examples/demo.py                     # synthetic city, 20 000 links
    python examples/demo.py --links 1000000     # a bigger city
    python examples/demo.py path/to/folder      # nodes.csv + links.csv
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

import _korvante as kv
import network_sources

Core = kv._NetworkCore


class Stopwatch:
    """Runs steps and keeps how long each took."""

    def __init__(self):
        self.steps: list[tuple[str, float]] = []

    def run(self, label, step):
        start = time.perf_counter()
        result = step()
        self.steps.append((label, time.perf_counter() - start))
        return result


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Build a network file from parts, write it, inspect it, read it back in "
                    "full and by field, and take a snapshot.")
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


def table_line(title: str, rows: int, fields) -> str:
    """One table: its row count and its fields, numeric unless marked, wrapped under the title."""
    def one(field):
        if field.field_type == "string":
            return f"{field.name} (string, max {field.max_size} bytes)"
        return field.name
    names = ", ".join(one(field) for field in fields) or "no fields"
    return textwrap.fill(f"{rows:,} rows: {names}", width=96, initial_indent=f"{title:<10}",
                         subsequent_indent=" " * 10)


def summary_column(fields, wanted: str | None) -> str | None:
    numeric = [field.name for field in fields if field.field_type == "numeric"]
    if wanted is not None:
        if wanted not in numeric:
            raise SystemExit(f"demo: no numeric link field {wanted!r} (there are: "
                             f"{', '.join(numeric) or 'none'})")
        return wanted
    return numeric[0] if numeric else None


def statistics_text(values: np.ndarray) -> str:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return f"{values.size:,} values, none finite"
    text = (f"min {finite.min():,.3f}  mean {finite.mean():,.3f}  median {np.median(finite):,.3f}"
            f"  max {finite.max():,.3f}")
    if finite.size < values.size:
        text += f"  ({values.size - finite.size:,} not finite)"
    return text


def size_text(size: int) -> str:
    if size < 10_000:
        return f"{size:,} bytes"
    if size < 10_000_000:
        return f"{size / 1e3:,.1f} kB"
    return f"{size / 1e6:,.1f} MB"


def run(args, path: Path) -> None:
    clock = Stopwatch()
    if args.folder is None:
        title = f"synthetic city, {args.links:,} links requested, seed {args.seed}"
        parts = clock.run("build parts (generator)",
                          lambda: network_sources.generate(args.links, args.seed))
    else:
        title = f"tables from {args.folder}"
        parts = clock.run("build parts (CSV)", lambda: network_sources.from_csv_folder(args.folder))

    clock.run("write_from_parts", lambda: Core.write_from_parts(path, **parts.as_kwargs()))
    size = path.stat().st_size
    info = clock.run("NetworkInfoResult.open", lambda: kv.NetworkInfoResult.open(path))
    core = clock.run("_NetworkCore.open", lambda: Core.open(path))

    node_fields, link_fields = info.node_schema().fields(), info.link_schema().fields()
    column = summary_column(link_fields, args.column)
    chosen_nodes = [field.name for field in node_fields[:1]]
    chosen_links = [column] if column else []
    selected = clock.run("_NetworkCore.open_fields",
                         lambda: Core.open_fields(path, chosen_nodes, chosen_links))
    snap = clock.run("take_snapshot", core.take_snapshot)
    again = clock.run("to_bytes_from_parts (snapshot)", lambda: Core.to_bytes_from_parts(
        snap.node_ids(), snap.node_fields(), snap.node_columns(), snap.link_a(), snap.link_b(),
        snap.link_fields(), snap.link_columns(), snap.speed_table(), snap.capacity_table(),
        snap.banner, snap.run_id, snap.zones, snap.left_drive))

    print(f"korvante demo: {title}\n")
    print(f"File      {path}  ({size_text(size)})")
    print(f"Header    {info.banner!r}, run {info.run_id!r}, {info.zones:,} zones, "
          f"{'left' if info.left_drive else 'right'}-hand traffic")
    print(table_line("Nodes", info.node_row_count, node_fields))
    print(table_line("Links", info.link_row_count, link_fields))
    ids = snap.node_ids()
    if ids.size:
        print(f"Node ids  {ids.min():,} to {ids.max():,}")
    speed, capacity = info.speed_table(), info.capacity_table()
    print(f"Lookup    speeds {speed.min():g} to {speed.max():g}, "
          f"capacities {capacity.min():g} to {capacity.max():g}")
    print(f"Selected  open_fields kept nodes: {selected.node_schema().field_names()}, "
          f"links: {selected.link_schema().field_names()}")

    columns = dict(zip((field.name for field in snap.link_fields()), snap.link_columns()))
    if column:
        print(f"\nlinks.{column}: {statistics_text(columns[column])}")
    for field in snap.link_fields():
        if field.field_type == "string":
            texts = columns[field.name]
            filled = [text for text in texts if text]
            share = len(filled) / len(texts) if texts else 0.0
            examples = ", ".join(repr(text) for text in list(dict.fromkeys(filled))[:3]) or "none"
            print(f"links.{field.name}: {share:.1%} of rows filled; e.g. {examples}")

    print("\nTimings")
    for label, seconds in clock.steps:
        rate = ""
        if label in ("write_from_parts", "_NetworkCore.open", "to_bytes_from_parts (snapshot)"):
            rate = f"  {size / seconds / 1e6:8,.0f} MB/s" if seconds > 0 else ""
        print(f"  {label:<32}{seconds * 1e3:10.2f} ms{rate}")
    same = again == path.read_bytes()
    print("\nSnapshot written back: " + ("the same bytes as the file." if same else
          "differs from the file (strings with trailing blanks or values the format rounds)."))


def main(argv=None) -> int:
    args = parse_arguments(argv)
    try:
        if args.output is not None:
            run(args, args.output)
        else:
            with tempfile.TemporaryDirectory(prefix="korvante-demo-") as folder:
                run(args, Path(folder) / "network.net")
    except kv.KorvanteError as error:
        print(f"demo: {type(error).__name__} ({error.kind}): {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
