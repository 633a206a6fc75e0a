"""Fixtures of the package's tests: the real road networks as korvante networks."""

from __future__ import annotations

import pytest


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
