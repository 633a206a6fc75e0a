"""GMNS folders: to_gmns and from_gmns with pyarrow's CSV and with Python's csv module, beside
pandas writing and reading the same two tables as CSV."""

from __future__ import annotations

import shutil

from package import Context, alternate, ms


def run(context: Context) -> list[str]:
    import pandas as pd
    import pyarrow

    import korvante
    from korvante._io import exact_csv

    network = korvante.read_network(context.file)
    folder = context.folder / "gmns"
    folder.mkdir(exist_ok=True)
    frames = network.nodes.to_pandas(), network.links.to_pandas()
    ways = {"pyarrow": exact_csv.ArrowCsv(pyarrow), "csv module": exact_csv.PlainCsv()}

    def write(way):
        def run():
            exact_csv.backend = lambda: ways[way]
            korvante.to_gmns(network, folder / way)
        return run

    def read(way):
        def run():
            exact_csv.backend = lambda: ways[way]
            return korvante.from_gmns(folder / way)
        return run

    def pandas_write():
        (folder / "pandas").mkdir(exist_ok=True)
        for frame, name in zip(frames, ("node.csv", "link.csv")):
            frame.to_csv(folder / "pandas" / name, index=False)

    def pandas_read():
        return [pd.read_csv(folder / "pandas" / name) for name in ("node.csv", "link.csv")]

    chosen = exact_csv.backend
    try:
        times = alternate(context, {
            "to_gmns (pyarrow)": write("pyarrow"),
            "to_gmns (csv module)": write("csv module"),
            "pandas.DataFrame.to_csv, both tables": pandas_write,
        })
        times |= alternate(context, {
            "from_gmns (pyarrow)": read("pyarrow"),
            "from_gmns (csv module)": read("csv module"),
            "pandas.read_csv, both tables": pandas_read,
        })
        exact = all(read(way)().to_bytes() == network.to_bytes() for way in ways)
    finally:
        exact_csv.backend = chosen
        shutil.rmtree(folder, ignore_errors=True)
    lines = [
        f"### GMNS folders ({context.links:,}-link city; node.csv, link.csv and korvante.json; "
        "medians)",
        "",
        "| operation | median ms |",
        "|---|---:|",
    ]
    lines += [f"| {name} | {ms(t)} |" for name, t in times.items()]
    lines += ["", f"Round trip to the same file bytes, each way: {'yes' if exact else 'NO'}."]
    return lines
