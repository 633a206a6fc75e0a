"""GIS exports: `korvante export` of the city to a GeoPackage and to FlatGeobuf, as a user runs it
(a new process each time, its wall time and its peak memory), beside the GeoDataFrame way
(Network.to_geopandas, then pyogrio.write_dataframe of each layer)."""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from package import Context

GEODATAFRAMES = """
import sys, pyogrio, korvante
nodes, links = korvante.read_network(sys.argv[1]).to_geopandas(crs="EPSG:3857")
for name, frame in (("nodes", nodes), ("links", links)):
    pyogrio.write_dataframe(frame, sys.argv[2], layer=name)
"""


def measured(command: list[str]) -> tuple[float, float]:
    """The wall time (s) and peak resident memory (MB) of one run of a command."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status):
            errors.seek(0)
            raise RuntimeError(f"{command} failed: {errors.read().decode()}")
    return elapsed, usage.ru_maxrss / 1024


def run(context: Context) -> list[str]:
    folder = context.folder / "gis"
    folder.mkdir(exist_ok=True)
    korvante = [sys.executable, "-m", "korvante", "export", str(context.file)]
    cases = {
        "korvante export city.net city.gpkg": korvante + [str(folder / "city.gpkg"), "--crs",
                                                          "EPSG:3857", "--force"],
        "korvante export city.net city.fgb": korvante + [str(folder / "city.fgb"), "--crs",
                                                         "EPSG:3857", "--force"],
        "to_geopandas + pyogrio.write_dataframe, GeoPackage": [
            sys.executable, "-c", GEODATAFRAMES, str(context.file), str(folder / "frames.gpkg")],
    }
    results: dict[str, list[tuple[float, float]]] = {name: [] for name in cases}
    rounds = 1 if context.quick else 3
    for _ in range(rounds):
        for name, command in cases.items():
            for written in folder.glob("frames*"):
                written.unlink()
            results[name].append(measured(command))
    size = Path(folder / "city.gpkg").stat().st_size
    load = os.getloadavg()[0]
    lines = [
        f"### GIS exports ({context.links:,}-link city; a new process each run, medians of "
        f"{rounds}; load average {load:.2f} at the end)",
        "",
        "| export | median s | peak memory MB |",
        "|---|---:|---:|",
    ]
    for name, runs in results.items():
        lines.append(f"| {name} | {statistics.median(t for t, _ in runs):,.2f} | "
                     f"{statistics.median(m for _, m in runs):,.0f} |")
    lines += ["", f"The GeoPackage is {size / 1e6:,.0f} MB."]
    return lines
