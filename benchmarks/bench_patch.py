"""Scenarios as patches on the city: a comparison made a patch, the patch written, read and
applied, the same edits applied with plain pandas, and conflicts among many small patches."""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import Any

from package import Context, alternate, ms

CHANGED = 0.10  # the share of the city's links that the scenario changes
PATCHES, EDITS = 200, 500  # the projects checked against each other, and the edits of each


def scenario(network: Any, rng: Any) -> Any:
    """The city with 10 % of its links changed: capacity and lanes up, and the name of some."""
    import numpy as np

    links = network.links.to_numpy()
    changed = rng.random(len(network.links)) < CHANGED
    capacity, lanes = links["capacity"].copy(), links["lanes"].copy()
    capacity[changed] += 600.0
    lanes[changed] += 1.0
    names = links["name"].copy()
    renamed = changed & (rng.random(len(network.links)) < 0.1)
    names[renamed] = names[renamed] + " (widened)"
    return network.replace(links={**links, "capacity": capacity, "lanes": lanes, "name": names}
                           ), int(np.count_nonzero(changed))


def projects(network: Any, rng: Any) -> list[Any]:
    """PATCHES small projects of EDITS edits each: values set on random links (so that some
    projects set one value to two values), a few links removed and a few added."""
    import numpy as np

    import korvante

    links = network.links
    nodes = network.nodes["N"]
    empty = network.nodes.take(np.zeros(0, dtype=np.intp))
    result = []
    removed = 10  # and as many added
    for number in range(PATCHES):
        rows = rng.choice(len(links), EDITS - removed, replace=False)
        before = links.take(rows)
        after = before.to_numpy()
        after["capacity"] = after["capacity"] + rng.choice([100.0, 200.0], len(rows))
        after = {k: v[removed:] for k, v in after.items()}
        # Links between nodes far apart in the grid, which no link of the city joins.
        new = rng.choice(len(nodes) - 1000, removed, replace=False)
        for key, value in (("A", nodes[new]), ("B", nodes[new + 999])):
            after[key] = np.concatenate([after[key], value])
        for field in links.fields:
            filler = np.full(removed, "", dtype=object) if field.type == "string" \
                else np.ones(removed)
            after[field.name] = np.concatenate([after[field.name], filler])
        a = korvante.Network(empty, before)
        b = korvante.Network(empty, after, link_fields=links.fields)
        result.append(korvante.diff(a, b).to_patch(name=f"project-{number}"))
    return result


def pandas_apply(frame: Any, edits: Any) -> Any:
    """The patch's value changes applied with pandas: a merge on the keys, then the new values
    assigned where there is one (the repeated keys of the city pair as diff pairs them)."""
    import numpy as np

    keyed = frame.assign(nth=frame.groupby(["A", "B"]).cumcount())
    merged = keyed.merge(edits, on=["A", "B", "nth"], how="left", suffixes=("", "_new"),
                         indicator=True)
    hit = (merged["_merge"] == "both").to_numpy()
    for name in ("capacity", "lanes", "name"):
        merged[name] = merged[name].where(~hit, merged[f"{name}_new"])
    return merged.drop(columns=[c for c in merged.columns if c.endswith("_new")]
                       + ["nth", "_merge"]), np.count_nonzero(hit)


def run(context: Context) -> list[str]:
    import numpy as np

    import korvante

    rng = np.random.default_rng(34)
    base = korvante.read_network(context.file)
    changed, count = scenario(base, rng)
    found = korvante.diff(base, changed)
    patch = found.to_patch(name="widening")
    edits = len(found.links.numeric_changes) + len(found.links.string_changes)
    applied = korvante.apply(base, patch)
    assert not korvante.diff(applied, changed), "the patch does not give the scenario"
    many = projects(base, rng)
    assert sum(len(p._links) for p in many) == PATCHES * EDITS

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "widening.json"
        patch.write(path)
        size = path.stat().st_size
        assert korvante.read_patch(path).equals(patch)
        frame = base.links.to_pandas()
        table = changed.links.to_pandas()
        rows = np.asarray(found.links.numeric_changes["row_b"])
        rows = np.unique(np.concatenate([rows, np.asarray(found.links.string_changes["row_b"])]))
        edits_frame = table.iloc[rows][["A", "B", "capacity", "lanes", "name"]].assign(
            nth=changed.links.to_pandas().groupby(["A", "B"]).cumcount().iloc[rows].to_numpy())
        _, hits = pandas_apply(frame, edits_frame)
        assert hits == len(rows)
        conflicts = korvante.conflicts(*many)
        times = alternate(context, {
            "diff of the two networks": lambda: korvante.diff(base, changed),
            "to_patch of that diff": lambda: found.to_patch(name="widening"),
            "Patch.write (JSON file)": lambda: patch.write(path),
            "read_patch": lambda: korvante.read_patch(path),
            "apply of the patch (checked, new network)": lambda: korvante.apply(base, patch),
            "pandas: merge on the keys and assign (frames made beforehand)":
                lambda: pandas_apply(frame, edits_frame),
            "pandas: the same, with to_pandas of the links and back to a network":
                lambda: base.replace(links=pandas_apply(base.links.to_pandas(),
                                                        edits_frame)[0],
                                     link_fields=changed.links.fields),
            f"conflicts among {PATCHES} patches of {EDITS} edits":
                lambda: korvante.conflicts(*many),
        })
    diff_time = times["diff of the two networks"]
    ratio = times["to_patch of that diff"] / diff_time
    apply_time = times["apply of the patch (checked, new network)"]
    conflict_time = times[f"conflicts among {PATCHES} patches of {EDITS} edits"]
    lines = [
        f"### Scenarios as patches ({len(base.links):,}-link city; a scenario changing "
        f"{count:,} links ({CHANGED:.0%}): a patch of {len(patch._links):,} link edits, "
        f"{edits:,} values; {PATCHES} projects of {EDITS} edits with {len(conflicts):,} "
        "conflicts among them; medians)",
        "",
        "| operation | median ms | vs the diff |",
        "|---|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {t / diff_time:,.2f}× |" for name, t in times.items()]
    lines += [
        "",
        f"The patch file: {size / 1e6:,.2f} MB for {len(patch._links):,} edits "
        f"({size / len(patch._links):,.0f} bytes an edit).",
        "",
        "| target | figure | verdict |",
        "|---|---:|---|",
        f"| to_patch within 1.5× the diff | {ratio:,.2f}× (diff and to_patch together: "
        f"{1 + ratio:,.2f}×) | {'met' if 1 + ratio < 1.5 else 'NOT met'} |",
        f"| apply of a {len(patch._links):,}-edit patch under 1 s | {ms(apply_time)} ms | "
        f"{'met' if apply_time < 1 else 'NOT met'} |",
        f"| conflicts among {PATCHES} patches of {EDITS} edits under 1 s | "
        f"{ms(conflict_time)} ms | {'met' if conflict_time < 1 else 'NOT met'} |",
        f"| a patch of 100,000 edits under 10 MB | {size / 1e6:,.2f} MB for "
        f"{len(patch._links):,} | {'met' if size < 10e6 else 'NOT met'} |",
    ]
    return lines
