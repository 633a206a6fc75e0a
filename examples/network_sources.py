"""Where example networks come from: a seeded synthetic city, or a folder of CSV tables.

Both produce the parts that `_NetworkCore.to_bytes_from_parts` and `write_from_parts` take, and
the tables and header values that `korvante.Network` takes.

The city is a grid of intersections with jittered coordinates; neighbouring intersections are
joined by links in both directions, with some street segments left out so that a network has
about 0.4 nodes per link, as real road networks do. Everything is vectorised with NumPy so that
ten million links take seconds.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal, TypeAlias

import numpy as np
from numpy.typing import NDArray

# The shapes the writer takes: (name, field type) pairs and, per field, a float64 array or a
# list of texts.
FieldItem: TypeAlias = tuple[str, Literal["numeric", "string"]]
Column: TypeAlias = NDArray[np.float64] | list[str]

NODE_FIELDS: list[FieldItem] = [("x", "numeric"), ("y", "numeric"), ("zone", "numeric")]
LINK_FIELDS: list[FieldItem] = [
    ("distance", "numeric"),
    ("lanes", "numeric"),
    ("capacity", "numeric"),
    ("free_speed", "numeric"),
    ("free_time", "numeric"),
    ("link_type", "numeric"),
    ("toll", "numeric"),
    ("name", "string"),
    ("bpr_alpha", "numeric"),
    ("bpr_beta", "numeric"),
    ("grade", "numeric"),
]

_STREET_WORDS = np.array(
    ["Oak", "Maple", "Harbour", "Station", "Mill", "Church", "King", "Queen", "Park", "River",
     "Bridge", "Market", "Garden", "North", "South", "Victoria", "Elm", "Cedar", "Hill", "Lake"],
    dtype=object,
)
_STREET_KINDS = np.array(["Street", "Avenue", "Road", "Boulevard", "Lane", "Parade"], dtype=object)


@dataclass
class NetworkParts:
    """Keyword arguments for `_NetworkCore.to_bytes_from_parts` / `write_from_parts`."""

    node_ids: NDArray[np.int32]
    node_fields: list[FieldItem]
    node_columns: list[Column]
    link_a: NDArray[np.int32]
    link_b: NDArray[np.int32]
    link_fields: list[FieldItem]
    link_columns: list[Column]
    speed_table: NDArray[np.float64]
    capacity_table: NDArray[np.float64]
    banner: str = "NET PGM=KORVANTE VER=0.2.1 SYNTHETIC CITY"
    run_id: str = "SYNTH"
    zones: int = 0
    left_drive: bool = False

    def as_kwargs(self) -> dict[str, Any]:
        return dict(self.__dict__)

    def tables(self) -> tuple[dict[str, Any], dict[str, Any]]:
        """The node and link tables as mappings of column name to values, for `korvante.Network`."""
        nodes: dict[str, Any] = {"N": self.node_ids}
        nodes.update((name, column) for (name, _), column in zip(self.node_fields, self.node_columns))
        links: dict[str, Any] = {"A": self.link_a, "B": self.link_b}
        links.update((name, column) for (name, _), column in zip(self.link_fields, self.link_columns))
        return nodes, links

    def header(self) -> dict[str, Any]:
        """The keywords of `korvante.Network` beside the tables."""
        return dict(speed=self.speed_table, capacity=self.capacity_table, banner=self.banner,
                    run_id=self.run_id, zones=self.zones, left_drive=self.left_drive)


def _street_names(count: int, rng: np.random.Generator) -> NDArray[np.object_]:
    words = _STREET_WORDS[rng.integers(0, len(_STREET_WORDS), count)]
    kinds = _STREET_KINDS[rng.integers(0, len(_STREET_KINDS), count)]
    names: NDArray[np.object_] = words + " " + kinds  # object arrays add as Python str
    return names


def _lookup_tables(rng: np.random.Generator) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    # Speeds by link class (rows) and a speed index (columns), capacities per lane likewise.
    rows = np.arange(1, 10, dtype=np.float64)[:, None]
    cols = np.arange(99, dtype=np.float64)[None, :]
    speed = np.round(10.0 + 8.0 * rows + 0.2 * cols, 1)
    capacity = np.round(400.0 + 200.0 * rows + 5.0 * cols + rng.integers(0, 5, (9, 99)))
    return speed, capacity


def generate(links: int = 20_000, seed: int = 7) -> NetworkParts:
    """A city network with about `links` links and 0.4 nodes per link."""
    rng = np.random.default_rng(seed)
    # A kept fraction of 0.625 of the grid's segments gives 2.5 directed links per node.
    keep = 0.625
    side = max(2, int(math.sqrt(links / (4 * keep))) + 1)
    node_count = side * side
    node_ids = np.arange(1, node_count + 1, dtype=np.int32)
    grid_i, grid_j = np.divmod(np.arange(node_count), side)
    spacing = 180.0
    x = np.round(grid_j * spacing + rng.normal(0, 25, node_count) + 10_000, 2)
    y = np.round(grid_i * spacing + rng.normal(0, 25, node_count) + 20_000, 2)
    zone = (rng.random(node_count) < 0.03).astype(np.float64)

    # Undirected segments to the right and downwards, a kept subset of them, both directions.
    right = np.flatnonzero(grid_j < side - 1)
    down = np.flatnonzero(grid_i < side - 1)
    seg_a = np.concatenate([right, down])
    seg_b = np.concatenate([right + 1, down + side])
    street = np.concatenate([grid_i[right], side + grid_j[down]])
    kept = rng.random(seg_a.size) < keep
    seg_a, seg_b, street = seg_a[kept], seg_b[kept], street[kept]
    count = min(links, 2 * seg_a.size)
    a = np.concatenate([seg_a, seg_b])[:count]
    b = np.concatenate([seg_b, seg_a])[:count]
    street = np.concatenate([street, street])[:count]

    distance = np.round(np.hypot(x[a] - x[b], y[a] - y[b]) / 1000.0, 3)
    link_type = rng.choice(np.array([1.0, 2.0, 3.0, 4.0, 5.0]), count, p=[0.05, 0.1, 0.25, 0.4, 0.2])
    lanes = np.clip(7.0 - link_type + rng.integers(-1, 2, count), 1, 6)
    capacity = lanes * np.round(1900.0 - 150.0 * link_type)
    free_speed = np.array([110.0, 90.0, 70.0, 50.0, 40.0])[link_type.astype(np.int64) - 1]
    free_time = distance / free_speed * 60.0
    toll = np.where(rng.random(count) < 0.02, np.round(rng.uniform(0.5, 6.0, count), 2), 0.0)
    names = np.where(rng.random(count) < 0.25, _street_names(side * 2, rng)[street], "")
    bpr_alpha = np.full(count, 0.15)
    bpr_beta = np.full(count, 4.0)
    grade = np.round(rng.normal(0, 1.5, count), 1)

    speed, cap = _lookup_tables(rng)
    return NetworkParts(
        node_ids=node_ids,
        node_fields=list(NODE_FIELDS),
        node_columns=[x, y, zone],
        link_a=node_ids[a],
        link_b=node_ids[b],
        link_fields=list(LINK_FIELDS),
        link_columns=[distance, lanes, capacity, free_speed, free_time, link_type, toll,
                      names.tolist(), bpr_alpha, bpr_beta, grade],
        speed_table=speed,
        capacity_table=cap,
        zones=int(zone.sum()),
    )


def _read_csv_columns(path: Path) -> tuple[list[str], list[list[str]]]:
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    header, body = rows[0], rows[1:]
    return header, [list(column) for column in zip(*body)] if body else [[] for _ in header]


def _field_and_column(name: str, texts: list[str]) -> tuple[FieldItem, Column]:
    try:
        return (name, "numeric"), np.array([float(t) for t in texts], dtype=np.float64)
    except ValueError:
        return (name, "string"), list(texts)


def from_csv_folder(folder: str | Path) -> NetworkParts:
    """A network from `nodes.csv` (node, then attributes) and `links.csv` (a, b, then attributes)."""
    folder = Path(folder)
    node_header, node_cols = _read_csv_columns(folder / "nodes.csv")
    link_header, link_cols = _read_csv_columns(folder / "links.csv")
    node_ids = np.array([int(t) for t in node_cols[0]], dtype=np.int32)
    link_a = np.array([int(t) for t in link_cols[0]], dtype=np.int32)
    link_b = np.array([int(t) for t in link_cols[1]], dtype=np.int32)
    node_pairs = [_field_and_column(n, c) for n, c in zip(node_header[1:], node_cols[1:])]
    link_pairs = [_field_and_column(n, c) for n, c in zip(link_header[2:], link_cols[2:])]
    # CSV tables hold no lookup tables: the file's stay unset (zero), as its format's default.
    speed, capacity = np.zeros((9, 99)), np.zeros((9, 99))
    return NetworkParts(
        node_ids=node_ids,
        node_fields=[f for f, _ in node_pairs],
        node_columns=[c for _, c in node_pairs],
        link_a=link_a,
        link_b=link_b,
        link_fields=[f for f, _ in link_pairs],
        link_columns=[c for _, c in link_pairs],
        speed_table=speed,
        capacity_table=capacity,
        banner=f"NET PGM=KORVANTE VER=0.2.1 {folder.name}",
        run_id=folder.name,
    )
