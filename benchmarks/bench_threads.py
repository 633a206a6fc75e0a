"""Reads and writes on one and on two threads, beside the Parquet readers and writers."""

from __future__ import annotations

import dataclasses
import subprocess
import sys

from package import ROOT, Context, alternate, city, ms

SYDNEY = ROOT.parent / "shared" / "data" / "networks" / "Sydney"
# The process's own high-water mark (VmHWM): getrusage's ru_maxrss would count the benchmark's
# memory too, which a child started by fork keeps in its figure across exec.
PEAK = """
import re, sys, korvante
network = korvante.read_network(sys.argv[1], threads=int(sys.argv[2]))
with open("/proc/self/status") as status:
    print(re.search(r"VmHWM:\\s+(\\d+) kB", status.read()).group(1))
"""


def peak_mib(file, threads: int) -> float:
    """The peak resident memory of a fresh process that reads the file (MiB)."""
    out = subprocess.run([sys.executable, "-c", PEAK, str(file), str(threads)], check=True,
                         capture_output=True, text=True).stdout
    return int(out) / 1024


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
    cases = {}
    for threads in (1, 2):
        cases[f"read_network, {threads} thread(s)"] = read_into(lambda t: t, threads)
        cases[f"read_network → pyarrow, {threads}"] = read_into(lambda t: t.to_arrow(), threads)
        cases[f"read_network → polars, {threads}"] = read_into(lambda t: t.to_polars(), threads)
        cases[f"read_network → pandas, {threads}"] = read_into(lambda t: t.to_pandas(), threads)
        cases[f"to_bytes, {threads}"] = lambda t=threads: network.to_bytes(threads=t)
        cases[f"write, {threads}"] = lambda t=threads: network.write(written, threads=t)
        cases[f"write_network from pandas, {threads}"] = (
            lambda t=threads: korvante.write_network(written, nodes, links, threads=t))
    cases["pyarrow.parquet.read_table (threads)"] = lambda: [pq.read_table(p) for p in parquet]
    cases["polars.read_parquet"] = lambda: [pl.read_parquet(p) for p in parquet]
    cases["pandas.read_parquet"] = lambda: [pd.read_parquet(p) for p in parquet]
    cases["DataFrame.to_parquet"] = lambda: [nodes.to_parquet(folder / "n.parquet"),
                                             links.to_parquet(folder / "l.parquet")]
    sydney = None
    if SYDNEY.is_dir():
        import _korvante
        import network_sources

        parts = network_sources.from_csv_folder(SYDNEY)
        sydney = _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts))
        for threads in (1, 2):
            cases[f"Sydney read_network (bytes), {threads}"] = (
                lambda t=threads: korvante.read_network(sydney, threads=t))
    # Ten times the rows, to show that the time grows with the rows alone.
    big = city(10 * context.links)
    cases["read_network of ten times the rows, 2"] = read_into(lambda t: t, 2, big)
    times = alternate(context, cases)

    size = file.stat().st_size / 1e6
    lines = [
        f"### One and two threads ({context.links:,}-link city, {size:,.1f} MB file; both "
        "tables; medians, every case in turn in each round)",
        "",
        "| operation | median ms |",
        "|---|---:|",
    ]
    lines += [f"| {name} | {ms(t)} |" for name, t in times.items()]
    peak = {threads: peak_mib(file, threads) for threads in (1, 2)}

    def ratio(slow: str, fast: str) -> float:
        return times[slow] / times[fast]

    targets = [
        ("→ pyarrow at least as fast as pyarrow.parquet.read_table (threads)",
         ratio("pyarrow.parquet.read_table (threads)", "read_network → pyarrow, 2"), 1.0),
        ("→ polars at least as fast as polars.read_parquet",
         ratio("polars.read_parquet", "read_network → polars, 2"), 1.0),
        ("→ pandas at least as fast as pandas.read_parquet",
         ratio("pandas.read_parquet", "read_network → pandas, 2"), 1.0),
        ("two threads ≥ 1.7 × one: read_network",
         ratio("read_network, 1 thread(s)", "read_network, 2 thread(s)"), 1.7),
        ("two threads ≥ 1.7 × one: to_bytes", ratio("to_bytes, 1", "to_bytes, 2"), 1.7),
        ("two threads ≥ 1.7 × one: write", ratio("write, 1", "write, 2"), 1.7),
        ("writing from pandas ≥ 2 × DataFrame.to_parquet",
         ratio("DataFrame.to_parquet", "write_network from pandas, 2"), 2.0),
    ]
    scale = ratio("read_network of ten times the rows, 2", "read_network, 2 thread(s)")
    if sydney is not None:
        targets.append(("Sydney: two threads no slower than one",
                        ratio("Sydney read_network (bytes), 1", "Sydney read_network (bytes), 2"),
                        1.0))
    lines += ["", "| target (speed-up, higher is better) | figure | verdict |", "|---|---:|---|"]
    lines += [f"| {target} | {figure:,.2f}× | {'met' if figure >= limit else 'NOT met'} |"
              for target, figure, limit in targets]
    lines += ["", f"Ten times the rows ({10 * context.links:,} links) took {scale:,.1f}× as long "
              f"to read on two threads (target: 9–11×; {'met' if 9 <= scale <= 11 else 'NOT met'})."]
    lines += ["", f"Peak resident memory of a fresh process reading the file: {peak[1]:,.1f} MiB "
              f"with one thread, {peak[2]:,.1f} MiB with two (target: at most 16 MiB more; "
              f"{'met' if peak[2] <= peak[1] + 16 else 'NOT met'})."]
    return lines
