"""The benchmark suite: the engine against the common alternatives, on the same content.

    python benchmarks/run.py [--sizes 100000,1000000,10000000] [--quick]

Data: the real road networks in ../shared/data/networks/ (read from there, never copied), and
synthetic cities of 100 thousand, 1 million and 10 million links from the seeded generator of
examples/network_sources.py, each turned into a network file with `to_bytes_from_parts` and,
for the baselines, into CSV and Parquet files of the same two tables.

Figures: the median of several runs (wall clock, and the process's CPU time beside it, since
the machine may be shared), MB/s of network-file bytes, nanoseconds per stored value, and the
peak resident memory of the operation alone, measured in a fresh subprocess. Prints tables and
writes benchmarks/RESULTS.md and benchmarks/results.png.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "examples"))

import _korvante as kv  # noqa: E402
import network_sources  # noqa: E402

Core = kv._NetworkCore

REAL_NETWORKS = ROOT.parent / "shared" / "data" / "networks"
REAL_NAMES = ["SiouxFalls", "Chicago-Sketch", "Philadelphia", "Sydney"]
DEFAULT_SIZES = [100_000, 1_000_000, 10_000_000]
DATA_DIR = ROOT / "build" / "bench-data"
MB = 1e6

# Operations of the engine, then the alternatives. "read" operations are compared with each
# other in the ratios; each name is also the key of the subprocess memory measurement.
OURS_READ = ["read (path)", "read (bytes)", "open_fields", "NetworkInfoResult.open",
             "take_snapshot", "column accessors"]
OURS_WRITE = ["to_bytes", "write (path)", "to_bytes_from_parts"]
# The floor of a full read: its output columns created fresh and written once, plus one pass
# over the input (see floor_columns).
FLOOR = "floor of a full read"
BASE_READ = [FLOOR, "copy of the bytes", "pandas.read_csv", "pyarrow CSV (threads)",
             "parquet (1 thread)", "parquet (threads)"]
BASE_WRITE = ["pandas.to_csv", "pyarrow CSV write", "parquet write"]
# pandas.to_csv of ten million links takes minutes; it is measured up to this size.
PANDAS_WRITE_LIMIT = 1_000_000


# ---- data ------------------------------------------------------------------------------------

@dataclass
class Dataset:
    name: str
    links_requested: int | None  # None for a real network
    folder: Path
    file: Path
    file_size: int = 0
    node_rows: int = 0
    link_rows: int = 0
    stored_values: int = 0
    memory_bytes: int = 0  # the network's in-memory size (columns and identifiers)
    numeric_bytes: int = 0  # of that, the identifier and numeric columns
    # The byte sizes of the read's output columns, as the read allocates them.
    column_bytes: list = field(default_factory=list)
    node_field: str = ""
    link_field: str = ""
    round_trip_same: bool = False
    results: dict = field(default_factory=dict)
    # Against the 1-million-link city, timed pair by pair: name -> median ratios (wall, cpu).
    scaling: dict = field(default_factory=dict)


def snapshot_parts(snap) -> dict:
    return dict(node_ids=snap.node_ids(), node_fields=snap.node_fields(),
                node_columns=snap.node_columns(), link_a=snap.link_a(), link_b=snap.link_b(),
                link_fields=snap.link_fields(), link_columns=snap.link_columns(),
                speed_table=snap.speed_table(), capacity_table=snap.capacity_table(),
                banner=snap.banner, run_id=snap.run_id, zones=snap.zones,
                left_drive=snap.left_drive)


def tables_of(snap):
    """The node and link tables of a snapshot as pandas DataFrames, identifiers first."""
    import pandas as pd

    def frame(ids: dict, fields, columns):
        data = dict(ids)
        for f, column in zip(fields, columns):
            data[f.name] = column
        return pd.DataFrame(data)

    nodes = frame({"N": snap.node_ids()}, snap.node_fields(), snap.node_columns())
    links = frame({"A": snap.link_a(), "B": snap.link_b()}, snap.link_fields(),
                  snap.link_columns())
    return nodes, links


def in_memory_sizes(snap) -> tuple[int, int]:
    """The network's in-memory size, and the part of it in identifier and numeric columns."""
    numeric = snap.node_ids().nbytes + snap.link_a().nbytes + snap.link_b().nbytes
    strings = 0
    for column in list(snap.node_columns()) + list(snap.link_columns()):
        if isinstance(column, np.ndarray):
            numeric += column.nbytes
        else:  # packed bytes plus one 8-byte offset per value
            strings += sum(len(text.encode()) for text in column) + 8 * (len(column) + 1)
    return numeric + strings, numeric


def output_column_bytes(snap) -> list[int]:
    """The sizes of the buffers a full read fills: identifier and numeric arrays, and for each
    string column its packed bytes and its offsets (one more than its rows, eight bytes each)."""
    sizes = [snap.node_ids().nbytes, snap.link_a().nbytes, snap.link_b().nbytes]
    for column in list(snap.node_columns()) + list(snap.link_columns()):
        if isinstance(column, np.ndarray):
            sizes.append(column.nbytes)
        else:
            sizes += [sum(len(text.encode()) for text in column), 8 * (len(column) + 1)]
    return sizes


class FreshColumns:
    """Buffers taken from the C library's malloc, as the read's columns are, with the same
    advice for huge pages on those of 2 MiB and more (the whole pages within each), written once
    with memset; freed when the object goes."""

    _HUGE_PAGE = 2 << 20
    _MADV_HUGEPAGE = 14

    def __init__(self, sizes: list[int]):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]
        libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        self._free, self.pointers = libc.free, []
        page = os.sysconf("SC_PAGESIZE")
        for size in sizes:
            pointer = libc.malloc(max(size, 1))
            if not pointer:
                raise MemoryError
            self.pointers.append(pointer)
            first, last = -(-pointer // page) * page, (pointer + size) // page * page
            if size >= self._HUGE_PAGE and last > first:
                libc.madvise(first, last - first, self._MADV_HUGEPAGE)
            ctypes.memset(pointer, 1, size)

    def __del__(self):
        for pointer in self.pointers:
            self._free(pointer)


def floor_columns(dataset: "Dataset", data: bytes):
    """The floor of a full read from bytes: one pass over the input (a reduction over it as
    eight-byte words) and the output columns created fresh and written once."""
    words = np.frombuffer(data, np.uint64, count=len(data) // 8)
    return int(np.bitwise_or.reduce(words)), FreshColumns(dataset.column_bytes)


def prepare(dataset: Dataset, parts) -> None:
    """Writes the network file and the CSV and Parquet tables of the same content."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    dataset.folder.mkdir(parents=True, exist_ok=True)
    image = Core.to_bytes_from_parts(**parts.as_kwargs())
    dataset.file.write_bytes(image)
    dataset.file_size = len(image)
    core = Core.from_bytes(image)
    dataset.round_trip_same = core.to_bytes() == image
    dataset.node_rows, dataset.link_rows = core.node_row_count, core.link_row_count
    snap = core.take_snapshot()
    node_fields, link_fields = snap.node_fields(), snap.link_fields()
    dataset.stored_values = (dataset.node_rows * (1 + len(node_fields))
                             + dataset.link_rows * (2 + len(link_fields)))
    dataset.memory_bytes, dataset.numeric_bytes = in_memory_sizes(snap)
    dataset.column_bytes = output_column_bytes(snap)
    dataset.node_field = node_fields[0].name if node_fields else ""
    dataset.link_field = link_fields[0].name if link_fields else ""
    nodes, links = tables_of(snap)
    for stem, frame in (("nodes", nodes), ("links", links)):
        table = pa.Table.from_pandas(frame, preserve_index=False)
        pacsv.write_csv(table, dataset.folder / f"{stem}.csv")
        pq.write_table(table, dataset.folder / f"{stem}.parquet")


def synthetic(links: int) -> Dataset:
    folder = DATA_DIR / f"synthetic-{links}"
    dataset = Dataset(f"synthetic {links:,}", links, folder, folder / "network.net")
    prepare(dataset, network_sources.generate(links, seed=7))
    return dataset


def real(name: str) -> Dataset:
    folder = DATA_DIR / f"real-{name}"
    dataset = Dataset(name, None, folder, folder / "network.net")
    prepare(dataset, network_sources.from_csv_folder(REAL_NETWORKS / name))
    return dataset


# ---- operations ------------------------------------------------------------------------------
# Each operation is (setup, run): setup builds what the run needs and is not timed; run(state)
# is the measured call. Both take the dataset.

def read_both(read):
    return lambda d, _: (read(d.folder / "nodes"), read(d.folder / "links"))


def accessors(core):
    out = [core.node_ids(), core.link_a(), core.link_b(), core.speed_table(),
           core.capacity_table()]
    for fields, numeric, strings in (
            (core.node_schema().fields(), core.node_numeric_column, core.node_string_column),
            (core.link_schema().fields(), core.link_numeric_column, core.link_string_column)):
        for f in fields:
            out.append((numeric if f.field_type == "numeric" else strings)(f.name))
    return out


def operations():
    import pandas as pd
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    def csv_frames(d):
        return tables_of(Core.open(d.file).take_snapshot())

    def arrow_tables(d):
        return pq.read_table(d.folder / "nodes.parquet"), pq.read_table(d.folder / "links.parquet")

    nothing = lambda d: None  # noqa: E731
    return {
        "read (path)": (nothing, lambda d, _: Core.open(d.file)),
        "read (bytes)": (lambda d: d.file.read_bytes(), lambda d, data: Core.from_bytes(data)),
        "open_fields": (nothing, lambda d, _: Core.open_fields(
            d.file, [d.node_field] if d.node_field else [], [d.link_field] if d.link_field else [])),
        "NetworkInfoResult.open": (nothing, lambda d, _: kv.NetworkInfoResult.open(d.file)),
        "take_snapshot": (lambda d: Core.open(d.file), lambda d, core: core.take_snapshot()),
        "column accessors": (lambda d: Core.open(d.file), lambda d, core: accessors(core)),
        "to_bytes": (lambda d: Core.open(d.file), lambda d, core: core.to_bytes()),
        "write (path)": (lambda d: Core.open(d.file),
                         lambda d, core: core.write(d.folder / "written.net")),
        "to_bytes_from_parts": (lambda d: snapshot_parts(Core.open(d.file).take_snapshot()),
                                lambda d, parts: Core.to_bytes_from_parts(**parts)),
        FLOOR: (lambda d: d.file.read_bytes(), floor_columns),
        "copy of the bytes": (lambda d: np.frombuffer(d.file.read_bytes(), np.uint8),
                              lambda d, array: array.copy()),
        "pandas.read_csv": (nothing, lambda d, _: (pd.read_csv(d.folder / "nodes.csv"),
                                                   pd.read_csv(d.folder / "links.csv"))),
        "pyarrow CSV (threads)": (nothing, lambda d, _: (pacsv.read_csv(d.folder / "nodes.csv"),
                                                         pacsv.read_csv(d.folder / "links.csv"))),
        "parquet (1 thread)": (nothing, lambda d, _: (
            pq.read_table(d.folder / "nodes.parquet", use_threads=False),
            pq.read_table(d.folder / "links.parquet", use_threads=False))),
        "parquet (threads)": (nothing, lambda d, _: (pq.read_table(d.folder / "nodes.parquet"),
                                                     pq.read_table(d.folder / "links.parquet"))),
        "pandas.to_csv": (csv_frames, lambda d, frames: [
            frame.to_csv(d.folder / f"out-{i}.csv", index=False) for i, frame in enumerate(frames)]),
        "pyarrow CSV write": (arrow_tables, lambda d, tables: [
            pacsv.write_csv(t, d.folder / f"out-{i}.csv") for i, t in enumerate(tables)]),
        "parquet write": (arrow_tables, lambda d, tables: [
            pq.write_table(t, d.folder / f"out-{i}.parquet") for i, t in enumerate(tables)]),
    }


# ---- measurement -----------------------------------------------------------------------------

def runs_for(first_seconds: float, quick: bool) -> int:
    if quick:
        return 1
    return 7 if first_seconds < 0.05 else 5 if first_seconds < 1.0 else 3 if first_seconds < 8 else 1


def time_once(dataset: Dataset, setup, run) -> tuple[float, float]:
    """Wall and CPU time of one run; the setup is done before it and not timed."""
    state = setup(dataset)
    gc.collect()
    wall0, cpu0 = time.perf_counter(), time.process_time()
    result = run(dataset, state)
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    del result, state
    return wall, cpu


def time_in_rounds(dataset: Dataset, names: list[str], quick: bool) -> dict:
    """Times the operations in rounds, each round running every operation that still needs runs
    once, in turn: ours and the baselines alternate run by run, so a change in the machine's
    speed touches all of them alike and their ratios hold. How many runs an operation gets
    follows from its first run's time."""
    ops = operations()
    walls: dict[str, list[float]] = {name: [] for name in names}
    cpus: dict[str, list[float]] = {name: [] for name in names}
    wanted: dict[str, int] = {}
    pending = list(names)
    while pending:
        for name in pending:
            wall, cpu = time_once(dataset, *ops[name])
            walls[name].append(wall)
            cpus[name].append(cpu)
            wanted.setdefault(name, runs_for(wall, quick))
        pending = [name for name in pending if len(walls[name]) < wanted[name]]
    return {name: {"runs": len(walls[name]), "wall": statistics.median(walls[name]),
                   "cpu": statistics.median(cpus[name])} for name in names}


def status_kb(key: str) -> int:
    text = Path("/proc/self/status").read_text()
    return int(re.search(rf"^{key}:\s+(\d+) kB", text, re.MULTILINE).group(1))


def child_memory(dataset_json: str, name: str) -> None:
    """In a fresh process: set up, reset the peak, run once, report the peak above the start."""
    fields = json.loads(dataset_json)
    dataset = Dataset(**{**fields, "folder": Path(fields["folder"]), "file": Path(fields["file"])})
    setup, run = operations()[name]
    state = setup(dataset)
    gc.collect()
    before = status_kb("VmRSS")
    Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from here
    result = run(dataset, state)
    peak = status_kb("VmHWM")
    del result
    print(json.dumps({"before_kb": before, "peak_kb": peak}))


def measure_memory(dataset: Dataset, name: str) -> float | None:
    fields = {k: (str(v) if isinstance(v, Path) else v) for k, v in dataset.__dict__.items()
              if k not in ("results", "scaling")}
    process = subprocess.run([sys.executable, __file__, "--child", json.dumps(fields), name],
                             capture_output=True, text=True)
    if process.returncode != 0:
        print(f"    memory of {name} failed: {process.stderr.strip()[-300:]}", file=sys.stderr)
        return None
    figures = json.loads(process.stdout.strip().splitlines()[-1])
    return (figures["peak_kb"] - figures["before_kb"]) * 1024 / MB


SCALING_PAIRS = 5


def measure_scaling(small: Dataset, big: Dataset, quick: bool) -> None:
    """The time of each operation on the big city over its time on the small one, measured as
    pairs (small, big, small, big, ...) so that a change of the machine's speed between the
    two sizes' own tables does not enter the ratio; the median of the pairs' ratios."""
    ops = operations()
    for name in SCALING:
        walls, cpus = [], []
        for _ in range(1 if quick else SCALING_PAIRS):
            small_wall, small_cpu = time_once(small, *ops[name])
            big_wall, big_cpu = time_once(big, *ops[name])
            walls.append(big_wall / small_wall)
            cpus.append(big_cpu / small_cpu)
        big.scaling[name] = {"wall": statistics.median(walls), "cpu": statistics.median(cpus)}
        print(f"{name:<24} 10M / 1M: {big.scaling[name]['wall']:.1f}× "
              f"(CPU time {big.scaling[name]['cpu']:.1f}×)", flush=True)


def keep_only_network_file(dataset: Dataset) -> None:
    """Removes the baselines' files of a dataset, keeping its network file for later pairs."""
    for path in dataset.folder.iterdir():
        if path != dataset.file:
            path.unlink()


def measure(dataset: Dataset, names, quick: bool) -> None:
    names = [name for name in names if not (
        name == "pandas.to_csv" and (dataset.links_requested or 0) > PANDAS_WRITE_LIMIT)]
    for name, figures in time_in_rounds(dataset, names, quick).items():
        figures["peak_mb"] = measure_memory(dataset, name)
        dataset.results[name] = figures
        print_row(dataset, name, figures)


# ---- reporting -------------------------------------------------------------------------------

HEADER = (f"{'operation':<24}{'runs':>5}{'median ms':>12}{'CPU ms':>10}{'MB/s':>9}"
          f"{'ns/value':>10}{'peak MB':>9}")


def row_figures(dataset: Dataset, name: str, figures: dict) -> list[str]:
    wall = figures["wall"]
    peak = figures.get("peak_mb")
    return [name, str(figures["runs"]), f"{wall * 1e3:,.2f}", f"{figures['cpu'] * 1e3:,.2f}",
            f"{dataset.file_size / wall / MB:,.0f}" if wall > 0 else "-",
            f"{wall / max(dataset.stored_values, 1) * 1e9:,.2f}",
            f"{peak:,.1f}" if peak is not None else "-"]


def print_row(dataset: Dataset, name: str, figures: dict) -> None:
    cells = row_figures(dataset, name, figures)
    print(f"{cells[0]:<24}{cells[1]:>5}{cells[2]:>12}{cells[3]:>10}{cells[4]:>9}{cells[5]:>10}"
          f"{cells[6]:>9}", flush=True)


def wall(dataset: Dataset, name: str) -> float | None:
    figures = dataset.results.get(name)
    return figures["wall"] if figures else None


# Peak memory of the committed run before this round (52f5d18): each operation's peak in this
# run must be no worse, within this many MB of measurement noise.
PREVIOUS_PEAK_MB = {
    (1_000_000, "read (path)"): 112.7, (1_000_000, "read (bytes)"): 111.7,
    (1_000_000, "open_fields"): 22.2, (1_000_000, "to_bytes"): 41.7,
    (1_000_000, "write (path)"): 32.5,
    (10_000_000, "read (path)"): 1104.9, (10_000_000, "read (bytes)"): 1103.0,
    (10_000_000, "open_fields"): 209.4, (10_000_000, "to_bytes"): 404.7,
    (10_000_000, "write (path)"): 344.4,
}
PEAK_NOISE_MB = 4.0
# Operations of ours whose time grows with the network (NetworkInfoResult.open reads the
# header only).
SCALING = ["read (path)", "read (bytes)", "open_fields", "take_snapshot", "column accessors",
           "to_bytes", "write (path)", "to_bytes_from_parts"]


def speed_targets(d: Dataset) -> list[tuple[str, str, str]]:
    """The read and write rates of one dataset against this round's targets."""
    def check(ok):
        return "met" if ok else "NOT met"

    out = []
    for name in ["read (path)", "read (bytes)"]:
        figures = d.results.get(name)
        if not figures:
            continue
        rate = d.file_size / figures["wall"] / MB
        ns = figures["wall"] / max(d.stored_values, 1) * 1e9
        out.append((f"{name} ≥ 600 MB/s and ≤ 3 ns per stored value ({d.name})",
                    f"{rate:,.0f} MB/s, {ns:.2f} ns/value (CPU time: "
                    f"{d.file_size / figures['cpu'] / MB:,.0f} MB/s)",
                    check(rate >= 600 and ns <= 3)))
        floor = d.results.get(FLOOR)
        if floor:
            out.append((f"{name} as a multiple of the floor ({d.name})",
                        f"{figures['wall'] / floor['wall']:.2f}× of {floor['wall'] * 1e3:,.2f} ms "
                        f"(CPU time {figures['cpu'] / floor['cpu']:.2f}×)", "reported"))
    for name in ["to_bytes", "write (path)"]:
        figures = d.results.get(name)
        if figures:
            rate = d.file_size / figures["wall"] / MB
            out.append((f"{name} ≥ 500 MB/s ({d.name})",
                        f"{rate:,.0f} MB/s (CPU time: {d.file_size / figures['cpu'] / MB:,.0f} "
                        "MB/s)", check(rate >= 500)))
    return out


def verdicts(datasets: list[Dataset]) -> list[tuple[str, str, str]]:
    """(target, figure, verdict) for every target of the suite."""
    by_size = {d.links_requested: d for d in datasets if d.links_requested}
    out = []

    def check(ok):
        return "met" if ok else "NOT met"

    real_sets = [d for d in datasets if not d.links_requested]
    for d in [by_size.get(1_000_000)] + ([max(real_sets, key=lambda d: d.file_size)]
                                         if real_sets else []):
        if d:
            out += speed_targets(d)
    infos = [(d.links_requested, wall(d, "NetworkInfoResult.open")) for d in datasets
             if d.links_requested and wall(d, "NetworkInfoResult.open") is not None]
    if infos:
        worst = max(t for _, t in infos)
        text = ", ".join(f"{n // 1000:,}k: {t * 1e3:.3f} ms" for n, t in infos)
        out.append(("NetworkInfoResult.open < 1 ms at every size", text, check(worst < 1e-3)))
    for d in datasets:
        if not d.links_requested:
            continue
        for name in OURS_READ + OURS_WRITE:
            before = PREVIOUS_PEAK_MB.get((d.links_requested, name))
            peak = d.results.get(name, {}).get("peak_mb")
            if before is not None and peak is not None:
                out.append((f"{name} peak no worse than before this round ({d.name})",
                            f"{peak:,.1f} MB (before: {before:,.1f} MB)",
                            check(peak <= before + PEAK_NOISE_MB)))
        snap = d.results.get("take_snapshot", {}).get("peak_mb")
        numeric = d.numeric_bytes / MB
        if snap is not None:
            out.append((f"take_snapshot copies no numeric/id column ({d.name})",
                        f"+{snap:,.1f} MB over {numeric:,.1f} MB of numeric and id columns",
                        check(snap < 0.25 * numeric + 16)))
        limit = (d.file_size + d.memory_bytes) / MB + 64
        peak = d.results.get("read (path)", {}).get("peak_mb")
        if peak is not None:
            out.append((f"read (path) peak ≤ file + network + 64 MB ({d.name})",
                        f"{peak:,.1f} MB ≤ {limit:,.1f} MB", check(peak <= limit)))
        limit = d.file_size / MB + 64  # the network is loaded before the peak is reset
        peak = d.results.get("to_bytes", {}).get("peak_mb")
        if peak is not None:
            out.append((f"to_bytes peak ≤ network + image + 64 MB ({d.name})",
                        f"+{peak:,.1f} MB over the network, limit +{limit:,.1f} MB",
                        check(peak <= limit)))
        limit = d.memory_bytes / MB + 64  # the input bytes are loaded before the reset
        peak = d.results.get("read (bytes)", {}).get("peak_mb")
        if peak is not None:
            out.append((f"read (bytes) makes no second copy of the input ({d.name})",
                        f"+{peak:,.1f} MB over the input, network {d.memory_bytes / MB:,.1f} MB",
                        check(peak <= limit)))
    big, small = by_size.get(10_000_000), by_size.get(1_000_000)
    if big and small:
        for name in SCALING:
            paired = big.scaling.get(name)
            if paired:
                out.append((f"10M takes 9–11× as long as 1M: {name}",
                            f"{paired['wall']:.1f}× (CPU time {paired['cpu']:.1f}×; the medians "
                            f"above give {wall(big, name) / wall(small, name):.1f}×)",
                            check(9 <= paired["wall"] <= 11)))
    return out


def machine_text() -> list[str]:
    cpu = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory = status_total_memory()
    import pandas
    import pyarrow
    return [f"- CPU: {cpu}, {os.cpu_count()} logical cores; memory {memory}",
            f"- Python {platform.python_version()}, NumPy {np.__version__}, "
            f"pandas {pandas.__version__}, pyarrow {pyarrow.__version__}"]


def status_total_memory() -> str:
    text = Path("/proc/meminfo").read_text()
    kb = int(re.search(r"MemTotal:\s+(\d+)", text).group(1))
    return f"{kb / 1024 / 1024:.0f} GB"


def markdown_table(dataset: Dataset, names: list[str]) -> list[str]:
    lines = [f"### {dataset.name}: {dataset.link_rows:,} links, {dataset.node_rows:,} nodes, "
             f"file {dataset.file_size / MB:,.1f} MB, network in memory "
             f"{dataset.memory_bytes / MB:,.1f} MB, {dataset.stored_values:,} stored values",
             "",
             "| operation | runs | median ms | CPU ms | MB/s | ns/value | peak MB | vs pandas.read_csv "
             "| vs parquet (1 thread) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    pandas_time, parquet_time = wall(dataset, "pandas.read_csv"), wall(dataset, "parquet (1 thread)")
    for name in names:
        figures = dataset.results.get(name)
        if not figures:
            continue
        cells = row_figures(dataset, name, figures)
        ratios = ["", ""]
        if name in OURS_READ[:3] + BASE_READ:
            ratios = [f"{pandas_time / figures['wall']:,.1f}×" if pandas_time else "",
                      f"{parquet_time / figures['wall']:,.2f}×" if parquet_time else ""]
        lines.append("| " + " | ".join(cells + ratios) + " |")
    if not dataset.round_trip_same:
        lines.append("")
        lines.append("Read back and written again, this network gives different bytes (values "
                     "the format moves on the first write).")
    return lines + [""]


def plot(datasets: list[Dataset], path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    synthetic_sets = [d for d in datasets if d.links_requested]
    if len(synthetic_sets) < 2:
        return
    figure, axes = plt.subplots(1, 2, figsize=(13, 5.2))
    for axis, title, names in ((axes[0], "Reading", ["read (path)", "read (bytes)"] + BASE_READ),
                               (axes[1], "Writing", OURS_WRITE + BASE_WRITE)):
        for name in names:
            points = [(d.link_rows, wall(d, name)) for d in synthetic_sets if wall(d, name)]
            if len(points) < 2:
                continue
            ours = name in OURS_READ + OURS_WRITE
            axis.plot(*zip(*points), marker="o", linewidth=2.4 if ours else 1.2,
                      linestyle="-" if ours else "--", label=name)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("links")
        axis.set_ylabel("median wall time, s")
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
    figure.suptitle("korvante against the alternatives, same content (synthetic cities)")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def write_results(datasets, started, load_before, load_after, elapsed, path: Path) -> None:
    lines = ["# Benchmark results", "",
             "Regenerated by `make bench` (benchmarks/run.py); do not edit by hand. The analysis "
             "of the figures is in [ANALYSIS.md](ANALYSIS.md).", "",
             f"- Date: {started:%Y-%m-%d %H:%M} UTC; the whole run took {elapsed / 60:.1f} min",
             *machine_text(),
             f"- Load average before / after the run: {load_before} / {load_after} (the machine "
             "is shared: wall-clock figures include waiting for a core; CPU time is shown beside "
             "them)",
             f"- Commit: {git_commit()}", "",
             "Medians of several runs (fewer for slow operations: the runs column), taken in "
             "rounds in which every operation runs once in turn, ours and the baselines "
             "alternating. MB/s counts "
             "network-file bytes whatever the operation; ns/value divides by the stored values "
             "(identifiers and fields of both tables). Peak MB is the peak resident memory of "
             "the operation alone, above what its set-up already held, in a fresh process. "
             "Ratios are the alternative's time over ours. The floor creates the read's output "
             "columns fresh (the same bytes, taken from malloc with the read's advice for huge "
             "pages, written once) and passes once over the input.", "",
             "## Targets", "", "| target | figure | verdict |", "|---|---|---|"]
    lines += [f"| {t} | {f} | {v} |" for t, f, v in verdicts(datasets)]
    lines += ["", "## Read and write time against size", "", "![read and write time](results.png)",
              "", "## Figures", ""]
    for dataset in datasets:
        lines += markdown_table(dataset, OURS_READ + OURS_WRITE + BASE_READ + BASE_WRITE)
    path.write_text("\n".join(lines))


def git_commit() -> str:
    try:
        return subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def load_average() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(map(str, DEFAULT_SIZES)),
                        help="synthetic link counts, comma separated (default: %(default)s)")
    parser.add_argument("--quick", action="store_true", help="one run per operation")
    parser.add_argument("--no-real", action="store_true", help="skip the real networks")
    parser.add_argument("--output", type=Path, default=HERE,
                        help="where RESULTS.md and results.png go (default: benchmarks/)")
    args = parser.parse_args(argv)

    started, load_before, clock = datetime.now(timezone.utc), load_average(), time.perf_counter()
    names = OURS_READ + OURS_WRITE + BASE_READ + BASE_WRITE
    datasets = []
    plan = [] if args.no_real or not REAL_NETWORKS.is_dir() else [("real", n) for n in REAL_NAMES]
    plan += [("synthetic", int(n)) for n in args.sizes.split(",") if n]
    for kind, what in plan:
        print(f"\n== preparing {what if kind == 'real' else f'a synthetic city of {what:,} links'} ==",
              flush=True)
        dataset = real(what) if kind == "real" else synthetic(what)
        print(f"{dataset.name}: {dataset.link_rows:,} links, {dataset.node_rows:,} nodes, "
              f"file {dataset.file_size / MB:,.1f} MB\n{HEADER}", flush=True)
        measure(dataset, names, args.quick)
        datasets.append(dataset)
        if dataset.links_requested in (1_000_000, 10_000_000):
            keep_only_network_file(dataset)  # the 10M baselines' files take gigabytes
        else:
            shutil.rmtree(dataset.folder, ignore_errors=True)
    by_size = {d.links_requested: d for d in datasets if d.links_requested}
    if 1_000_000 in by_size and 10_000_000 in by_size:
        print("\n== 10 million links against 1 million, pair by pair ==", flush=True)
        measure_scaling(by_size[1_000_000], by_size[10_000_000], args.quick)
    for dataset in datasets:
        shutil.rmtree(dataset.folder, ignore_errors=True)

    print("\n== targets ==")
    for target, figure, verdict in verdicts(datasets):
        print(f"{verdict:>8}  {target}: {figure}")
    args.output.mkdir(parents=True, exist_ok=True)
    plot(datasets, args.output / "results.png")
    write_results(datasets, started, load_before, load_average(), time.perf_counter() - clock,
                  args.output / "RESULTS.md")
    print(f"\nwrote {args.output / 'RESULTS.md'} and {args.output / 'results.png'}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child_memory(sys.argv[2], sys.argv[3])
    else:
        sys.exit(main())
