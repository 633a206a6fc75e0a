"""Networks for the package's tests: a small hand-made one, the synthetic city, the real ones."""

from __future__ import annotations

import dataclasses
import re
import sys
from pathlib import Path

import numpy as np

import _korvante
import korvante

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests" / "python" / "engine"))
import network_sources  # noqa: E402
from netimage import NetworkImage  # noqa: E402,F401  (raw images the package did not write)

REAL_NETWORKS = ["SiouxFalls", "Chicago-Sketch", "Philadelphia", "Sydney"]
SPEED = np.arange(891, dtype=np.float64).reshape(9, 99) / 4
CAPACITY = np.full((9, 99), 1800.0)


def small_nodes() -> dict:
    return {"N": np.array([1, 2, 5], dtype=np.int32), "x": [0.5, -1.0, 2.25],
            "name": ["Depot", "Bridge é", ""]}


def small_links() -> dict:
    return {"A": np.array([1, 2, 5], dtype=np.int32), "B": np.array([2, 5, 1], dtype=np.int32),
            "length": np.array([10.0, 2.5, np.nan]), "label": ["a,b", 'say "hi"', "x\ny"]}


def small_network(**options) -> korvante.Network:
    return korvante.Network(small_nodes(), small_links(), speed=SPEED, capacity=CAPACITY,
                            banner="NET test", run_id="R7", zones=3, **options)


def city_bytes(links: int = 3000, seed: int = 5) -> bytes:
    parts = network_sources.generate(links, seed=seed)
    return _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts))


def real_bytes(networks_dir: Path, name: str) -> bytes:
    parts = network_sources.from_csv_folder(networks_dir / name)
    return _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts))


def exact(message: str) -> str:
    """A pytest.raises match pattern for exactly this message."""
    return "^" + re.escape(message) + "$"


def fail_links_layer(monkeypatch) -> None:
    """Makes pyogrio's writes (of GeoDataFrames and of Arrow tables) fail with "disk full" on
    the links layer (after the nodes')."""
    import pyogrio

    for name in ("write_dataframe", "write_arrow"):
        original = getattr(pyogrio, name)

        def failing(data, path, layer, original=original, **options):
            if layer == "links":
                raise OSError("disk full")
            original(data, path, layer=layer, **options)

        monkeypatch.setattr(pyogrio, name, failing)
