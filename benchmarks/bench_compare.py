"""Comparing two scenarios of the city (korvante.diff) and checking one (korvante.validate),
beside reading both files."""

from __future__ import annotations

from pathlib import Path

import numpy as np
from package import Context, alternate, ms


def scenario(file: Path) -> tuple[Path, dict[str, int]]:
    """A modified copy of the city, made once: 1 % of the links removed, 1 % added, 1 % of the
    capacities and 0.5 % of the street names changed; and those counts."""
    import korvante

    target = file.with_name("scenario.net")
    network = korvante.read_network(file)
    links = network.links
    count = len(links)
    rng = np.random.default_rng(11)
    removed = rng.random(count) < 0.01
    kept = np.flatnonzero(~removed)
    columns = {name: links[name][kept] for name in links.column_names}
    capacity = columns["capacity"].copy()
    bumped = rng.random(len(kept)) < 0.01
    capacity[bumped] += 100.0
    columns["capacity"] = capacity
    names = columns["name"].copy()
    renamed = rng.random(len(kept)) < 0.005
    names[renamed] = names[renamed] + " Bypass"
    columns["name"] = names
    # New links between nodes two apart in the grid, which no link of the city joins.
    nodes = network.nodes["N"]
    new = rng.choice(len(nodes) - 2, int(count * 0.01), replace=False)
    extra = {"A": nodes[new], "B": nodes[new + 2]}
    for field in links.fields:
        extra[field.name] = (np.full(len(new), "New Link", dtype=object)
                             if field.type == "string" else np.zeros(len(new)))
    columns = {name: np.concatenate([columns[name], extra[name]]) for name in columns}
    if not target.exists():
        korvante.Network(network.nodes, columns, speed=network.speed, capacity=network.capacity,
                         banner=network.banner, run_id="SCENARIO",
                         zones=network.zones).write(target)
    return target, {"removed": int(removed.sum()), "added": len(new),
                    "values": int(bumped.sum() + renamed.sum())}


def run(context: Context) -> list[str]:
    import korvante

    base, (changed, made) = context.file, scenario(context.file)
    a, b = korvante.read_network(base), korvante.read_network(changed)
    found = korvante.diff(a, b)
    links = found.links
    assert (len(links.removed), len(links.added)) == (made["removed"], made["added"]), found
    assert len(links.numeric_changes) + len(links.string_changes) == made["values"], found
    copy = korvante.read_network(base)

    times = alternate(context, {
        "read_network of both files": lambda: (korvante.read_network(base),
                                               korvante.read_network(changed)),
        "diff of the two networks (read)": lambda: korvante.diff(a, b),
        "diff of a network and an equal copy (read)": lambda: korvante.diff(a, copy),
        "diff of the two files (reads included)": lambda: korvante.diff(base, changed),
        "validate of one network (read)": lambda: korvante.validate(a),
    })
    read = times["read_network of both files"]
    lines = [
        f"### Scenario comparison and checks ({context.links:,}-link city against a copy with "
        f"{made['removed']:,} links removed, {made['added']:,} added and "
        f"{len(links.numeric_changes) + len(links.string_changes):,} values changed; medians)",
        "",
        "| operation | median ms | vs reading both files |",
        "|---|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {t / read:,.2f}× |" for name, t in times.items()]
    ratio = times["diff of the two networks (read)"] / read
    lines += ["", "| target | figure | verdict |", "|---|---:|---|",
              f"| diff of two read networks within 1.5× the time of reading them | {ratio:,.2f}× | "
              f"{'met' if ratio < 1.5 else 'NOT met'} |"]
    return lines
