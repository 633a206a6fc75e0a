"""Many scenario files at once: read_links_many with one thread and with two, beside reading the
files one after the other with read_network; and its dask output on a cluster of two worker
processes, beside dask's own Parquet reader."""

from __future__ import annotations

import os
import shutil

from package import Context, alternate, ms

SCENARIOS = 8
DASK_SCENARIOS = 12
# Three of the city's eleven link fields, summed per scenario.
THREE = ["distance", "capacity", "toll"]


def scenario_files(context: Context, count: int) -> list[str]:
    """Scenario files of the city (copies, so that each is a file of its own)."""
    folder = context.folder / "scenarios"
    folder.mkdir(exist_ok=True)
    paths = []
    for number in range(count):
        path = folder / f"scenario_{number}.net"
        if not path.exists() or path.stat().st_size != context.file.stat().st_size:
            shutil.copyfile(context.file, path)
        paths.append(str(path))
    return paths


def parquet_copies(context: Context, paths: list[str], fields: list[str] | None,
                   name: str) -> list[str]:
    """Each scenario's link table as a Parquet file with the same columns as ours: source, A, B
    and the fields (all of them for None)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    import korvante

    folder = context.folder / name
    folder.mkdir(exist_ok=True)
    copies = [str(folder / f"{os.path.basename(path)}.parquet") for path in paths]
    missing = [(path, copy) for path, copy in zip(paths, copies) if not os.path.exists(copy)]
    if missing:
        links = korvante.read_links(context.file, fields, output="arrow")
        for path, copy in missing:
            labels = pa.array([path] * len(links), pa.large_string())
            pq.write_table(links.add_column(0, "source", labels), copy)
    return copies


def run(context: Context) -> list[str]:
    import korvante

    paths = scenario_files(context, SCENARIOS)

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
    return lines + ["", *dask_section(context)]


def dask_section(context: Context) -> list[str]:
    """A group-by over the scenarios of three fields of their links, computed on a LocalCluster
    of two worker processes (one thread each): ours against dask.dataframe.read_parquet of
    Parquet copies of the same tables, with every field and with the three."""
    try:
        import dask
        import dask.dataframe as dd
        import distributed
    except ImportError:
        return ["(dask and distributed are not installed: the dask figures are left out)"]
    import korvante

    paths = scenario_files(context, DASK_SCENARIOS)
    every_field = parquet_copies(context, paths, None, "parquet-all")
    three_fields = parquet_copies(context, paths, THREE, "parquet-three")

    def ours():
        frame = korvante.read_links_many(paths, THREE, output="dask")
        return frame.groupby("source")[THREE].sum().compute()

    def parquet(files):
        frame = dd.read_parquet(files, columns=["source", *THREE])
        return frame.groupby("source")[THREE].sum().compute()

    with dask.config.set({"distributed.comm.timeouts.connect": "180s"}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster, timeout=180):
        results = [result.sort_index().to_dict()
                   for result in (ours(), parquet(every_field), parquet(three_fields))]
        same = all(result == results[0] for result in results[1:])
        times = alternate(context, {
            "read_links_many(output='dask'), 3 fields": ours,
            "dask.dataframe.read_parquet, Parquet of every field": lambda: parquet(every_field),
            "dask.dataframe.read_parquet, Parquet of the 3 fields": lambda: parquet(three_fields),
        })
    ours_time = times["read_links_many(output='dask'), 3 fields"]
    size = sum(os.path.getsize(path) for path in paths) / 1e6
    lines = [
        f"### Many files as one dask DataFrame ({DASK_SCENARIOS} scenario files of the "
        f"{context.links:,}-link city, {size:,.0f} MB; the sum of {', '.join(THREE)} per "
        "scenario; a LocalCluster of 2 worker processes of 1 thread; medians)",
        "",
        "| operation | median ms | vs ours |",
        "|---|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {t / ours_time:,.2f}× |" for name, t in times.items()]
    lines += ["", f"The three give the same sums: {'yes' if same else 'NO'}."]
    return lines
