"""korvante.validate before a model runs: every check, rules included, on the city and on the
real networks, beside the checks of rows and values alone (validate as it was before the checks
of the graph, the zones, the places and the rules)."""

from __future__ import annotations

import os

from package import ROOT, Context, alternate, ms

NETWORKS = ROOT.parent / "shared" / "data" / "networks"
# Zones of the real networks (the first nodes of each), as their folders' notes give them.
ZONES = {"SiouxFalls": 24, "Chicago-Sketch": 387, "Philadelphia": 1525, "Sydney": 3264}
ROWS = ["empty-table", "duplicate-node", "missing-a-node", "missing-b-node", "self-loop",
        "duplicate-link", "nan-value", "infinite-value"]
GRAPH = ["disconnected", "no-way-out", "no-way-in", "unused-node", "zone-missing",
         "zone-unreachable"]
PLACES = ["near-nodes", "zero-length"]
# The city's rules: speeds and capacities by link type, lanes, grades, and no toll on an
# unnamed street (a rule whose rows are chosen by a string field).
SPEEDS = {1: (100, 120), 2: (80, 100), 3: (60, 80), 4: (40, 60), 5: (30, 50)}
CITY_RULES = [
    *({"table": "links", "field": "free_speed", "min": low, "max": high,
       "where": {"link_type": [kind]}} for kind, (low, high) in SPEEDS.items()),
    *({"table": "links", "field": "capacity", "min": 500 * (6 - kind), "max": 12000,
       "where": {"link_type": [kind]}} for kind in SPEEDS),
    {"table": "links", "field": "lanes", "min": 1, "max": 6},
    {"table": "links", "field": "grade", "min": -6, "max": 6},
    {"table": "links", "field": "toll", "max": 0, "where": {"name": [""]}},
    {"table": "links", "field": "name", "allowed": ["", "Oak Street", "Mill Road"],
     "where": {"link_type": [1]}},
    {"table": "nodes", "field": "zone", "allowed": [0, 1]},
]
REAL_RULES = [
    {"table": "links", "field": "speed", "min": 0, "max": 130},
    {"table": "links", "field": "capacity", "min": 100, "max": 50000},
    {"table": "links", "field": "length", "min": 0},
]


def real_networks() -> dict:
    import korvante

    found = {}
    for name, zones in ZONES.items():
        if (NETWORKS / name / "links.csv").is_file():
            found[name] = korvante.read_folder(NETWORKS / name, zones=zones)
    return found


def run(context: Context) -> list[str]:
    import korvante

    city = korvante.read_network(context.file)
    korvante.validate(city, rules=CITY_RULES)  # SciPy's modules imported before any timing
    times = alternate(context, {
        "checks of rows and values (validate as it was)":
            lambda: korvante.validate(city, checks=ROWS),
        "graph and zones": lambda: korvante.validate(city, checks=GRAPH),
        "near nodes and links of no length": lambda: korvante.validate(city, checks=PLACES),
        f"rules ({len(CITY_RULES)})": lambda: korvante.validate(city, checks=["rule"],
                                                               rules=CITY_RULES),
        "every check, rules included": lambda: korvante.validate(city, rules=CITY_RULES),
        "read_network and every check": lambda: korvante.validate(context.file,
                                                                 rules=CITY_RULES),
    })
    before = times["checks of rows and values (validate as it was)"]
    found = korvante.validate(city, rules=CITY_RULES)
    lines = [
        f"### validate before a model runs ({len(city.links):,}-link city, "
        f"{len(city.nodes):,} nodes, {city.zones:,} zones; medians on {os.cpu_count()} cores)",
        "",
        "| checks | median ms | vs the checks of rows and values |",
        "|---|---:|---:|",
    ]
    lines += [f"| {name} | {ms(t)} | {t / before:,.2f}× |" for name, t in times.items()]
    lines += ["", "Findings on the city: " + (", ".join(
        f"{f.code} {f.count:,}" for f in found) or "none") + ".", ""]

    real = real_networks()
    verdicts = [("every check, rules included, 1,000,000-link city, under 1 s",
                 times["every check, rules included"])]
    if real:
        lines += ["| network | links | rows and values ms | every check ms | findings |",
                  "|---|---:|---:|---:|---|"]
        for name, network in real.items():
            network_times = alternate(context, {
                "rows": lambda network=network: korvante.validate(network, checks=ROWS),
                "all": lambda network=network: korvante.validate(network, rules=REAL_RULES),
            })
            found = korvante.validate(network, rules=REAL_RULES)
            shown = ", ".join(f"{f.code} {f.count:,}" for f in found) or "none"
            lines.append(f"| {name} | {len(network.links):,} | {ms(network_times['rows'])} | "
                         f"{ms(network_times['all'])} | {shown} |")
            verdicts.append((f"every check, rules included, {name}, under 1 s",
                             network_times["all"]))
    lines += ["", "| target | figure | verdict |", "|---|---:|---|"]
    lines += [f"| {name} | {seconds:,.3f} s | {'met' if seconds < 1 else 'NOT met'} |"
              for name, seconds in verdicts]
    return lines
