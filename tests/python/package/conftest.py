"""Fixtures of the package's tests: the real road networks, and small networks built in place."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
# The shared data sit beside the project's folder; KORVANTE_NETWORKS names another place.
NETWORK_CANDIDATES = [
    os.environ.get("KORVANTE_NETWORKS"),
    ROOT.parent / "shared" / "data" / "networks",
    Path("/work/shared/data/networks"),
]


def find_networks() -> Path | None:
    for candidate in NETWORK_CANDIDATES:
        if candidate and (Path(candidate) / "SiouxFalls" / "links.csv").is_file():
            return Path(candidate)
    return None


@pytest.fixture(scope="session")
def networks_dir() -> Path:
    """The folder of the real road networks (NAME/nodes.csv and NAME/links.csv)."""
    found = find_networks()
    if found is None:
        pytest.skip("the real road networks are not on this machine")
    return found


@pytest.fixture(scope="session")
def real_network(networks_dir):
    """A function giving the named real road network as a korvante.Network (all fields numeric;
    the node column is N, the link ends A and B)."""
    import numpy as np

    import korvante

    def load(name: str) -> korvante.Network:
        tables = []
        for file in ("nodes.csv", "links.csv"):
            path = networks_dir / name / file
            header = path.read_text(encoding="utf-8").split("\n", 1)[0].split(",")
            values = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
            tables.append(dict(zip(header, values.T)))
        nodes, links = tables
        nodes["node"] = nodes["node"].astype(np.int32)
        links["a"], links["b"] = links["a"].astype(np.int32), links["b"].astype(np.int32)
        return korvante.Network(nodes, links, node_id="node", a_node="a", b_node="b",
                                run_id=name)

    return load
