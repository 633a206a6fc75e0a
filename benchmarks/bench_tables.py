"""A network file into pyarrow, polars, pandas and NumPy, beside reading Parquet into each."""

from __future__ import annotations

from package import Context, alternate, ms


def run(context: Context) -> list[str]:
    import pandas as pd
    import polars as pl
    import pyarrow.parquet as pq

    import korvante
    from _korvante import _NetworkCore

    file, folder = context.file, context.folder
    parquet = [folder / "nodes.parquet", folder / "links.parquet"]

    def read_into(convert):
        def run():
            network = korvante.read_network(file)
            return convert(network.nodes), convert(network.links)
        return run

    times = alternate(context, {
        "_NetworkCore.open (the engine alone)": lambda: _NetworkCore.open(file),
        "read_network": read_into(lambda table: table),
        "read_network → pyarrow": read_into(lambda table: table.to_arrow()),
        "read_network → polars": read_into(lambda table: table.to_polars()),
        "read_network → pandas": read_into(lambda table: table.to_pandas()),
        "read_network → pandas, zero-copy and read-only (the former to_pandas)": read_into(
            lambda table: table.to_arrow().to_pandas(split_blocks=True)),
        "read_network → NumPy (strings as objects)": read_into(lambda table: table.to_numpy()),
        "pyarrow.parquet.read_table (1 thread)": lambda: [pq.read_table(p, use_threads=False)
                                                          for p in parquet],
        "pyarrow.parquet.read_table (threads)": lambda: [pq.read_table(p) for p in parquet],
        "polars.read_parquet": lambda: [pl.read_parquet(p) for p in parquet],
        "pandas.read_parquet": lambda: [pd.read_parquet(p) for p in parquet],
    })
    read = times["read_network"]
    size = file.stat().st_size / 1e6
    lines = [
        f"### Tables for pyarrow, polars, pandas and NumPy ({context.links:,}-link city, "
        f"{size:,.1f} MB file; both tables; medians, ours and the alternatives alternating)",
        "",
        "| operation | median ms | vs read_network |",
        "|---|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {t / read:,.2f}× |" for name, t in times.items()]
    targets = [("→ pyarrow adds under 10 % to the read", "read_network → pyarrow", 1.10),
               ("→ polars adds under 10 % to the read", "read_network → polars", 1.10),
               ("→ pandas adds under 30 % to the read", "read_network → pandas", 1.30)]
    lines += ["", "| target | figure | verdict |", "|---|---:|---|"]
    for target, name, limit in targets:
        ratio = times[name] / read
        lines.append(f"| {target} | +{(ratio - 1) * 100:,.1f} % | "
                     f"{'met' if ratio < limit else 'NOT met'} |")
    return lines + ownership(context)


def ownership(context: Context) -> list[str]:
    """What a network's owning its data costs: writable caller memory is copied once as the
    network is built, memory nobody can write to is kept."""
    import numpy as np
    import pyarrow as pa

    import korvante

    network = korvante.read_network(context.file)
    numeric = [[n for n in t.column_names if t[n].dtype != object]
               for t in (network.nodes, network.links)]
    writable = [{n: t[n].copy() for n in names}
                for t, names in zip((network.nodes, network.links), numeric)]
    frozen = [{n: np.frombuffer(a.tobytes(), dtype=a.dtype) for n, a in t.items()}
              for t in writable]
    arrow = [pa.table(t) for t in writable]
    values = sum(len(a) for t in writable for a in t.values())
    times = alternate(context, {
        "Network(writable NumPy arrays): copied once": lambda: korvante.Network(*writable),
        "Network(read-only arrays over bytes): kept": lambda: korvante.Network(*frozen),
        "Network(pyarrow Tables): kept": lambda: korvante.Network(*arrow),
    })
    kept = times["Network(read-only arrays over bytes): kept"]
    lines = [
        "",
        f"### A network owns its data ({context.links:,}-link city, its identifier and numeric "
        f"columns: {values:,} values; medians)",
        "",
        "| operation | median ms | vs kept |",
        "|---|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {t / kept:,.2f}× |" for name, t in times.items()]
    copy = times["Network(writable NumPy arrays): copied once"] - kept
    lines += ["", f"The copy costs {ms(copy)} ms, {copy / values * 1e9:,.2f} ns a value."]
    return lines
