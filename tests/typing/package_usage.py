"""Typed use of the public package: `mypy --strict` checks it, and the package's tests run it
(each `assert_type` is then checked against the real result)."""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

import korvante
from korvante import Field, Network, NetworkInfo, Table


def build() -> Network:
    nodes: dict[str, Any] = {"N": np.array([1, 2], dtype=np.int32), "x": [0.5, 1.5]}
    links: dict[str, Any] = {"A": [1], "B": [2], "name": ["Quay"]}
    return korvante.Network(nodes, links, speed=np.zeros((9, 99)), zones=2, left_drive=True,
                            link_fields=[Field("name", "string", 20)])


def use(folder: Path) -> None:
    network = build()
    path = folder / "typed.net"
    network.write(path)
    korvante.write_network(str(path), network.nodes, network.links, banner="NET typed", zones=2,
                           link_fields=network.links.fields)
    data: bytes = network.to_bytes()

    info = assert_type(korvante.read_info(data), NetworkInfo)
    assert_type(info.node_fields, tuple[Field, ...])
    assert_type(info.speed, npt.NDArray[np.float64])
    read = assert_type(korvante.read_network(path, node_columns=[], link_columns=None), Network)
    links = assert_type(read.links, Table)
    assert_type(links["name"], npt.NDArray[Any])
    assert_type(links.to_numpy(), dict[str, npt.NDArray[Any]])
    assert_type(links.fields, tuple[Field, ...])
    assert_type(links.column_names, list[str])
    assert_type(links.filter(links["A"] > 0).take([0, -1]), Table)
    assert_type(read.replace(zones=3, link_fields=links.fields).zones, int)
    placed = network.replace(nodes={"N": [1, 2], "x": [0.5, 1.5], "y": [0.0, 1.0]})
    view = assert_type(korvante.explore(placed, "name", cmap="tab20", width="80%"),
                       korvante.MapView)
    view.save(folder / "map.html")
    assert_type(placed.explore(vmin=0.0, vmax=1.0, connectors="thin", title="a\nb"),
                korvante.MapView)
    assert_type(view._repr_html_(), str)
    assert_type(korvante.diff(placed, placed).explore(title="changes"), korvante.MapView)
    rules = [{"table": "links", "field": "name", "allowed": ["Mill"], "where": {"A": [1]}}]
    found = assert_type(korvante.validate(placed, rules=rules, near=0.5,
                                          checks=["rule", "unused-node"]), list[korvante.Finding])
    assert_type(found[0].count, int)
    assert_type(korvante.explore(placed, findings=found), korvante.MapView)
    assert_type(korvante.read_links(data, output="numpy"), dict[str, npt.NDArray[Any]])
    assert_type(korvante.read_nodes(data, output="table"), Table)
    korvante.to_gmns(network, folder / "gmns", link_names={"name": "street"})
    assert_type(korvante.from_gmns(folder / "gmns", link_columns=["name"]), Network)
    assert_type(korvante.read_links_many([path, str(path)], ["name"], threads=2, output="table"),
                Table)
    assert_type(korvante.read_nodes_many({"mine": data}, output="numpy"),
                dict[str, npt.NDArray[Any]])
    part = assert_type(network.subnetwork(nodes=[1, 2], keep="touching"), Network)
    assert_type(network.renumber(start=None)[0], Network)
    renumbered, numbers = network.renumber({1: 10, 2: 20})
    assert_type(numbers, Table)
    assert_type(korvante.merge(part, renumbered, on_conflict="last"), Network)
    assert_type(network.link_lengths(x="x", y="x", units="km", geographic=False), npt.NDArray[np.float64])
    wider = network.replace(links={"A": [1], "B": [2], "name": ["Quay Road"]},
                            link_fields=network.links.fields)
    patch = assert_type(korvante.diff(network, wider).to_patch(name="wider"), korvante.Patch)
    patch.write(folder / "wider.json")
    patch = assert_type(korvante.read_patch(folder / "wider.json"), korvante.Patch)
    assert_type(korvante.apply(network, patch, on_mismatch="warn"), Network)
    scenario, report = korvante.apply(network, patch, new_ids_from=100, report=True)
    assert_type(report, korvante.ApplyReport)
    assert_type(report.new_ids, Table)
    assert_type(patch.apply(scenario, on_mismatch="skip"), Network)
    assert_type(korvante.conflicts(patch, base=network), Table)
    assert_type(patch.explore(placed), korvante.MapView)
    try:
        korvante.apply(scenario, patch)
    except korvante.PatchMismatch as mismatch:
        assert_type(mismatch.count, int)
    network.to_folder(folder / "tables", format="csv")
    assert_type(korvante.read_folder(folder / "tables", renumber=False), Network)
    try:
        korvante.read_network(data[:10])
    except korvante.KorvanteError as error:
        assert_type(error.offset, int | None)


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        use(Path(folder))


if __name__ == "__main__":
    main()
