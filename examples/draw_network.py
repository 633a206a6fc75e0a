"""Draws a network's links to a PNG file, coloured by a link field: the seeded synthetic city of
network_sources.py, or a network file. Needs matplotlib (pip install 'korvante[plot]').

    python examples/draw_network.py city.png                       # synthetic city, 20 000 links
    python examples/draw_network.py city.png --links 1000000 --column free_speed
    python examples/draw_network.py city.png --network my.net --column capacity
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from collections.abc import Sequence
from pathlib import Path

import _korvante
import korvante
import network_sources


def draw(network: korvante.Network, path: Path, column: str | None = None) -> None:
    """Writes a 1,000 × 1,000 pixel picture of the network, coloured by ``column``, to ``path``."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, ax = plt.subplots(figsize=(8, 8), dpi=125)
    korvante.plot(network, column, ax=ax)
    figure.savefig(path)
    plt.close(figure)


def synthetic_city(links: int, seed: int = 7) -> korvante.Network:
    """The synthetic city of the demo (the same seed gives the same city)."""
    parts = network_sources.generate(links, seed)
    return korvante.read_network(
        _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts)))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path, help="the PNG file to write")
    parser.add_argument("--network", type=Path, help="a network file (default: a synthetic city)")
    parser.add_argument("--links", type=int, default=20_000,
                        help="link count of the synthetic city (default: %(default)s)")
    parser.add_argument("--column", help="link field to colour by (default: capacity for the "
                                         "synthetic city, one colour for a file)")
    args = parser.parse_args(argv)
    try:
        if args.network is None:
            network, column = synthetic_city(args.links), args.column or "capacity"
        else:
            network, column = korvante.read_network(args.network), args.column
        draw(network, args.output, column)
    except (ValueError, OSError, korvante.KorvanteError) as error:
        print(f"draw_network: {error}", file=sys.stderr)
        return 1
    print(f"{args.output}: {len(network.links):,} links"
          + (f" coloured by {column}" if column else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
