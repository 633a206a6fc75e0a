"""Editing networks on the city: a subnetwork by box, renumbering, link lengths, merging two
networks of the city's size (beside reading them), and networks from a GeoDataFrame of lines."""

from __future__ import annotations

import os

from package import Context, alternate, ms


def run(context: Context) -> list[str]:
    import numpy as np

    import korvante

    network = korvante.read_network(context.file)
    x, y = network.nodes["x"], network.nodes["y"]
    # The middle quarter of the city's extent.
    (x0, x1), (y0, y1) = np.percentile(x, [25, 75]), np.percentile(y, [25, 75])
    # A second network of the same size: the city's nodes and links numbered anew beyond the
    # first, so that merging adds every row; and a copy read again, so that every row matches.
    disjoint, _ = network.renumber(start=int(network.nodes["N"].max()) + 1)
    again = korvante.read_network(context.file)
    cases = {
        "read_network twice (the baseline of merging)": lambda: (
            korvante.read_network(context.file), korvante.read_network(context.file)),
        "subnetwork(bbox=middle quarter)": lambda: network.subnetwork(bbox=(x0, y0, x1, y1)),
        "subnetwork(bbox=..., keep='touching')": lambda: network.subnetwork(
            bbox=(x0, y0, x1, y1), keep="touching"),
        "renumber()": lambda: network.renumber(),
        "link_lengths()": lambda: network.link_lengths(),
        "merge, every row new": lambda: korvante.merge(network, disjoint),
        "merge, every row matched and compared": lambda: korvante.merge(network, again),
    }
    try:
        import geopandas  # noqa: F401
    except ImportError:
        frames = None
    else:
        nodes, links = network.to_geopandas()
        lines = links.drop(columns=["A", "B"])
        frames = (nodes, links, lines)
        cases["from_geopandas(lines), nodes made at the line ends"] = (
            lambda: korvante.from_geopandas(lines))
        cases["from_geopandas(links, nodes), ends from the A and B columns"] = (
            lambda: korvante.from_geopandas(links, nodes))
    times = alternate(context, cases)
    lines_out = [
        f"### Editing ({len(network.links):,} links, {len(network.nodes):,} nodes; medians on "
        f"{os.cpu_count()} cores{'' if frames else '; geopandas not installed'})",
        "",
        "| operation | median ms |",
        "|---|---:|",
    ]
    lines_out += [f"| {name} | {ms(t)} |" for name, t in times.items()]
    return lines_out
