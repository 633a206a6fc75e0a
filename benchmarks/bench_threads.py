"""Reads and writes on one and on two threads, beside the Parquet readers and writers; the growth
of a read's time with ten times the rows, beside pyarrow's, in fresh processes; and the peak
memory of a read, from a plain and from a compressed file."""

from __future__ import annotations

import dataclasses
import os
import statistics
import subprocess
import sys

from package import ROOT, Context, alternate, city, ms

SYDNEY = ROOT.parent / "shared" / "data" / "networks" / "Sydney"
# A fresh process times one read of both tables, so that each read creates its memory afresh, as
# a program that reads one large file does: pyarrow's memory pool, kept between calls in one
# process, would otherwise spare it what the first read pays. A small city is read first, so
# that neither times the start of its threads.
FRESH = {
    "ours": """
import sys, time, korvante
korvante.read_network(sys.argv[1], threads=2)
start = time.perf_counter()
network = korvante.read_network(sys.argv[2], threads=2)
print(time.perf_counter() - start)
""",
    "pyarrow": """
import sys, time, pyarrow.parquet as pq
small, large = sys.argv[1:3], sys.argv[3:]
tables = [pq.read_table(path) for path in small]
start = time.perf_counter()
tables = [pq.read_table(path) for path in large]
print(time.perf_counter() - start)
""",
}
# The peak resident memory of a process that reads a file, above what it held before the read
# (VmHWM: getrusage's ru_maxrss would count the benchmark's memory too, which a child started
# by fork keeps in its figure across exec), and the size of the network it read.
PEAK = """
import re, sys, korvante
def status(key):
    with open("/proc/self/status") as text:
        return int(re.search(key + r":\\s+(\\d+) kB", text.read()).group(1)) * 1024
before = status("VmRSS")
network = korvante.read_network(sys.argv[1], threads=int(sys.argv[2]))
size = 0
for table in (network.nodes, network.links):
    for name in table.column_names:
        column = table.column(name)
        size += column.nbytes if hasattr(column, "nbytes") else (
            column.offsets.nbytes + column.data.nbytes)
print(status("VmHWM") - before, size)
"""
MIB = 1024 * 1024


def fresh_seconds(kind: str, args: list[str]) -> float:
    out = subprocess.run([sys.executable, "-c", FRESH[kind], *args], check=True,
                         capture_output=True, text=True).stdout
    return float(out)


def peak(file, threads: int) -> tuple[float, float]:
    """The peak memory of a fresh process reading the file above what it held before, and the
    network's size (both in MiB)."""
    out = subprocess.run([sys.executable, "-c", PEAK, str(file), str(threads)], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) / MIB, int(out[1]) / MIB


def compressed_copies(file) -> dict[str, object]:
    """The file gzip- and zstd-compressed beside it, made once (zstd when zstandard is there)."""
    import gzip

    copies = {"gzip": file.with_suffix(".net.gz")}
    try:
        import zstandard
    except ImportError:
        zstandard = None
    else:
        copies["zstd"] = file.with_suffix(".net.zst")
    data = None
    for kind, path in copies.items():
        if not path.exists():
            data = data or file.read_bytes()
            path.write_bytes(gzip.compress(data, 6) if kind == "gzip"
                             else zstandard.ZstdCompressor().compress(data))
    return copies


def durable_to_parquet(frames, paths) -> None:
    """DataFrame.to_parquet, then each file made durable as our write makes its own."""
    for frame, path in zip(frames, paths):
        frame.to_parquet(path)
        descriptor = os.open(path, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def run(context: Context) -> list[str]:
    import pandas as pd
    import polars as pl
    import pyarrow.parquet as pq

    import korvante

    file, folder = context.file, context.folder
    parquet = [folder / "nodes.parquet", folder / "links.parquet"]
    written = folder / "written.net"

    def read_into(convert, threads: int, source=file):
        def run():
            network = korvante.read_network(source, threads=threads)
            return convert(network.nodes), convert(network.links)
        return run

    network = korvante.read_network(file)
    nodes, links = network.nodes.to_pandas(), network.links.to_pandas()
    # Three groups, each alternating its own cases: one thread against two, each library's
    # conversion beside its Parquet reader, and the writes. A case pays for what the case before
    # it left in the allocator (a write or a pandas frame frees large blocks that the next read
    # finds, or not), so cases that are compared follow the same kind of case.
    scaling, libraries, writes = {}, {}, {}
    for threads in (1, 2):
        scaling[f"read_network, {threads} thread(s)"] = read_into(lambda t: t, threads)
        writes[f"to_bytes, {threads}"] = lambda t=threads: network.to_bytes(threads=t)
        writes[f"write, {threads}"] = lambda t=threads: network.write(written, threads=t)
        writes[f"write_network from pandas, {threads}"] = (
            lambda t=threads: korvante.write_network(written, nodes, links, threads=t))
    libraries["read_network → pyarrow, 2"] = read_into(lambda t: t.to_arrow(), 2)
    libraries["pyarrow.parquet.read_table (threads)"] = lambda: [pq.read_table(p) for p in parquet]
    libraries["read_network → polars, 2"] = read_into(lambda t: t.to_polars(), 2)
    libraries["polars.read_parquet"] = lambda: [pl.read_parquet(p) for p in parquet]
    libraries["read_network → pandas, 2"] = read_into(lambda t: t.to_pandas(), 2)
    libraries["pandas.read_parquet"] = lambda: [pd.read_parquet(p) for p in parquet]
    writes["DataFrame.to_parquet, then fsync"] = lambda: durable_to_parquet(
        [nodes, links], [folder / "n.parquet", folder / "l.parquet"])
    times = {name: seconds for group in (scaling, libraries, writes)
             for name, seconds in alternate(context, group).items()}
    sydney = None
    if SYDNEY.is_dir():
        import _korvante
        import network_sources

        parts = network_sources.from_csv_folder(SYDNEY)
        sydney = _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts))
        times.update(alternate(context, {
            f"Sydney read_network (bytes), {threads}":
                (lambda t=threads: korvante.read_network(sydney, threads=t))
            for threads in (1, 2)}))

    size = file.stat().st_size / 1e6
    lines = [
        f"### One and two threads ({context.links:,}-link city, {size:,.1f} MB file; both "
        "tables; medians, in three groups of cases, every case of a group in turn in each round)",
        "",
        "| operation | median ms |",
        "|---|---:|",
    ]
    lines += [f"| {name} | {ms(t)} |" for name, t in times.items()]

    def ratio(slow: str, fast: str) -> float:
        return times[slow] / times[fast]

    targets = [
        ("two threads ≥ 1.7 × one: read_network",
         ratio("read_network, 1 thread(s)", "read_network, 2 thread(s)"), 1.7),
        ("→ pyarrow at least as fast as pyarrow.parquet.read_table (threads)",
         ratio("pyarrow.parquet.read_table (threads)", "read_network → pyarrow, 2"), 1.0),
        ("→ polars at least as fast as polars.read_parquet",
         ratio("polars.read_parquet", "read_network → polars, 2"), 1.0),
        ("→ pandas at least as fast as pandas.read_parquet",
         ratio("pandas.read_parquet", "read_network → pandas, 2"), 1.0),
        ("writing from pandas (durable) ≥ 2 × DataFrame.to_parquet, then fsync",
         ratio("DataFrame.to_parquet, then fsync", "write_network from pandas, 2"), 2.0),
        ("two threads ≥ 1.5 × one: write", ratio("write, 1", "write, 2"), 1.5),
        ("two threads (reported): to_bytes", ratio("to_bytes, 1", "to_bytes, 2"), 0.0),
    ]
    if sydney is not None:
        targets.append(("Sydney: two threads no slower than one",
                        ratio("Sydney read_network (bytes), 1", "Sydney read_network (bytes), 2"),
                        1.0))
    lines += ["", "| target (speed-up, higher is better) | figure | verdict |", "|---|---:|---|"]
    lines += [f"| {target} | {figure:,.2f}× | "
              f"{'reported' if not limit else 'met' if figure >= limit else 'NOT met'} |"
              for target, figure, limit in targets]
    lines += ["", *growth(context), "", *memory(context)]
    return lines


def growth(context: Context) -> list[str]:
    """Ten times the rows against the city, ours on two threads and pyarrow's threaded reader,
    each read in a fresh process, the four in turn in each round."""
    small, big = city(1000), city(10 * context.links)

    def tables(file) -> list[str]:
        return [str(file.parent / "nodes.parquet"), str(file.parent / "links.parquet")]

    runs = 1 if context.quick else 5
    seconds: dict[tuple[str, int], list[float]] = {}
    for _ in range(runs):
        for size, file in ((1, context.file), (10, big)):
            seconds.setdefault(("ours", size), []).append(
                fresh_seconds("ours", [str(small), str(file)]))
            seconds.setdefault(("pyarrow", size), []).append(
                fresh_seconds("pyarrow", tables(small) + tables(file)))
    median = {key: statistics.median(values) for key, values in seconds.items()}
    ours = median["ours", 10] / median["ours", 1]
    theirs = median["pyarrow", 10] / median["pyarrow", 1]
    met = "met" if ours <= 1.1 * theirs else "NOT met"
    return [
        f"Ten times the rows ({10 * context.links:,} links), each read in a fresh process "
        f"(medians of {runs}): read_network on two threads {ms(median['ours', 1])} → "
        f"{ms(median['ours', 10])} ms ({ours:,.1f}×), pyarrow.parquet.read_table (threads) "
        f"{ms(median['pyarrow', 1])} → {ms(median['pyarrow', 10])} ms ({theirs:,.1f}×). Target: "
        f"ours at most 1.1 × pyarrow's ratio ({1.1 * theirs:,.1f}×): {met}.",
    ]


def memory(context: Context) -> list[str]:
    """The peak memory of a read above the network it makes: from the file on one and on two
    threads, and from its gzip and zstd copies."""
    sources = {"the file, 1 thread": (context.file, 1), "the file, 2 threads": (context.file, 2)}
    for kind, path in compressed_copies(context.file).items():
        sources[f"{path.name} ({kind}), 2 threads"] = (path, 2)
    lines = ["| read_network of | peak MiB above the process before | network MiB | "
             "target: at most the network + 64 MiB |", "|---|---:|---:|---|"]
    for name, (path, threads) in sources.items():
        peak_mib, network_mib = peak(path, threads)
        met = "met" if peak_mib <= network_mib + 64 else "NOT met"
        lines.append(f"| {name} | {peak_mib:,.1f} | {network_mib:,.1f} | {met} |")
    return lines
