"""Many scenario files at once: read_links_many with one thread and with two, beside reading the
files one after the other with read_network."""

from __future__ import annotations

import os
import shutil

from package import Context, alternate, ms

SCENARIOS = 8


def scenario_files(context: Context) -> list[str]:
    """Eight scenario files of the city (copies, so that each is a file of its own)."""
    folder = context.folder / "scenarios"
    folder.mkdir(exist_ok=True)
    paths = []
    for number in range(SCENARIOS):
        path = folder / f"scenario_{number}.net"
        if not path.exists() or path.stat().st_size != context.file.stat().st_size:
            shutil.copyfile(context.file, path)
        paths.append(str(path))
    return paths


def run(context: Context) -> list[str]:
    import korvante

    paths = scenario_files(context)

    def one_by_one():
        return [korvante.read_network(path, node_columns=[]).links for path in paths]

    times = alternate(context, {
        "read_network, one file after the other": one_by_one,
        "read_links_many, threads=1": lambda: korvante.read_links_many(paths, threads=1),
        "read_links_many, threads=2": lambda: korvante.read_links_many(paths, threads=2),
        "read_links_many, threads=2, 3 fields": lambda: korvante.read_links_many(
            paths, ["distance", "capacity", "name"], threads=2),
    })
    size = sum(os.path.getsize(path) for path in paths) / 1e6
    single = times["read_links_many, threads=1"]
    lines = [
        f"### Many files at once ({SCENARIOS} scenario files of the {context.links:,}-link city, "
        f"{size:,.0f} MB in all, {SCENARIOS * context.links:,} links; link tables; medians on "
        f"{os.cpu_count()} cores)",
        "",
        "| operation | median ms | MB/s | vs threads=1 |",
        "|---|---:|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {size / t:,.0f} | {single / t:,.2f}× |"
              for name, t in times.items()]
    return lines
