"""Benchmarks of the public korvante package, written as the last section of RESULTS.md.

    python benchmarks/package.py [--links 1000000] [--quick] [--only NAME]

Each `benchmarks/bench_*.py` module contributes one subsection: it defines
`run(context) -> list[str]`, the markdown lines of its figures, and measures with the helpers of
this file. Ours and the alternatives are timed alternately, pair by pair, so that ratios hold on
a shared, noisy machine. The data are the seeded synthetic city of examples/network_sources.py
(and the Parquet files of its tables), made once in build/bench-data.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "RESULTS.md"
SECTION = "## The public package"
DATA_DIR = ROOT / "build" / "bench-data"
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(HERE))


@dataclass
class Context:
    """What every benchmark module gets: the network file of the city and its size."""

    links: int
    file: Path
    folder: Path
    quick: bool

    def runs(self, first_seconds: float) -> int:
        if self.quick:
            return 1
        return 9 if first_seconds < 0.05 else 7 if first_seconds < 1 else 5 if first_seconds < 5 else 3


def city(links: int) -> Path:
    """The synthetic city's network file and Parquet tables, made once per size."""
    import dataclasses

    import network_sources

    import korvante

    folder = DATA_DIR / f"package-{links}"
    file = folder / "network.net"
    if not file.exists():
        import _korvante

        folder.mkdir(parents=True, exist_ok=True)
        parts = network_sources.generate(links, seed=7)
        image = _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts))
        network = korvante.read_network(image)
        import pyarrow.parquet as pq

        pq.write_table(network.links.to_arrow(), folder / "links.parquet")
        pq.write_table(network.nodes.to_arrow(), folder / "nodes.parquet")
        file.write_bytes(image)
    return file


def timed(run: Callable[[], Any]) -> float:
    gc.collect()
    start = time.perf_counter()
    result = run()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def alternate(context: Context, cases: dict[str, Callable[[], Any]]) -> dict[str, float]:
    """The median wall time of each case, the cases run one after the other in every round."""
    times: dict[str, list[float]] = {name: [timed(run)] for name, run in cases.items()}
    rounds = context.runs(max(t[0] for t in times.values()))
    for _ in range(rounds - 1):
        for name, run in cases.items():
            times[name].append(timed(run))
    return {name: statistics.median(values) for name, values in times.items()}


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:,.1f}"


def write_section(lines: list[str]) -> None:
    text = RESULTS.read_text(encoding="utf-8") if RESULTS.exists() else ""
    if SECTION in text:
        text = text[: text.index(SECTION)].rstrip() + "\n"
    RESULTS.write_text(text + "\n" + "\n".join([SECTION, "", *lines]) + "\n", encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="one run of everything")
    parser.add_argument("--only", metavar="NAME",
                        help="run only benchmarks/bench_NAME.py and print it (RESULTS.md is "
                             "left as it is)")
    args = parser.parse_args()
    file = city(args.links)
    context = Context(args.links, file, file.parent, args.quick)
    lines: list[str] = []
    pattern = f"bench_{args.only}.py" if args.only else "bench_*.py"
    for module_path in sorted(HERE.glob(pattern)):
        module = importlib.import_module(module_path.stem)
        print(f"-- {module_path.stem}", flush=True)
        section = module.run(context)
        print("\n".join(section), flush=True)
        lines += [*section, ""]
    if not args.only:
        write_section(lines)


if __name__ == "__main__":
    main()
