"""Editing networks: subnetworks, merging, renumbering, link lengths and table folders, on small
hand-made networks whose answers are known and on the real road networks."""

from __future__ import annotations

import math

import numpy as np
import pytest

import korvante
from pkgdata import CAPACITY, SPEED, exact, small_network


def grid(**options) -> korvante.Network:
    """Nine nodes on a 3 x 3 grid (numbers 11..33 by column and row), links each way between
    neighbours along x, and a string field on both tables."""
    nodes = {"N": [11, 21, 31, 12, 22, 32, 13, 23, 33],
             "X": [0.0, 1.0, 2.0, 0.0, 1.0, 2.0, 0.0, 1.0, 2.0],
             "Y": [0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 2.0, 2.0, 2.0],
             "name": ["a", "b", "c", "d", "e", "f", "g", "h", "i"]}
    pairs = [(11, 21), (21, 31), (12, 22), (22, 32), (13, 23), (23, 33), (11, 12), (12, 13)]
    a = [p for p, _ in pairs] + [q for _, q in pairs]
    b = [q for _, q in pairs] + [p for p, _ in pairs]
    links = {"A": a, "B": b, "lanes": np.arange(len(a), dtype=float),
             "road": [f"r{i}" for i in range(len(a))]}
    return korvante.Network(nodes, links, speed=SPEED, capacity=CAPACITY, banner="NET grid",
                            run_id="G", zones=4, **options)


def keys(table: korvante.Table) -> list[tuple[int, ...]]:
    names = ["N"] if "N" in table else ["A", "B"]
    return list(zip(*(table[n].tolist() for n in names)))


def same_header(a: korvante.Network, b: korvante.Network) -> bool:
    return ((a.banner, a.run_id, a.zones, a.left_drive) == (b.banner, b.run_id, b.zones,
                                                            b.left_drive)
            and np.array_equal(a.speed, b.speed) and np.array_equal(a.capacity, b.capacity))


# ---- subnetworks --------------------------------------------------------------------------------

@pytest.mark.parametrize("keep, nodes, links", [
    ("inside", [11, 21, 12, 22], [(11, 21), (12, 22), (11, 12), (21, 11), (22, 12), (12, 11)]),
    ("touching", [11, 21, 31, 12, 22, 32, 13],
     [(11, 21), (21, 31), (12, 22), (22, 32), (11, 12), (12, 13), (21, 11), (31, 21), (22, 12),
      (32, 22), (12, 11), (13, 12)]),
])
def test_subnetwork_by_box_keeps_links_by_their_ends(keep, nodes, links):
    network = grid()
    part = network.subnetwork(bbox=(0, 0, 1, 1), keep=keep)
    assert keys(part.nodes) == [(n,) for n in nodes]  # in table order
    assert keys(part.links) == links
    assert same_header(part, network)
    assert part.nodes.fields == network.nodes.fields and part.links.fields == network.links.fields
    assert part.links.equals(network.links.take([keys(network.links).index(k) for k in links]))
    assert set(part.links["A"]) | set(part.links["B"]) <= set(part.nodes["N"])


def test_subnetwork_by_numbers_and_by_polygon_agree_with_the_box():
    network = grid()
    by_box = network.subnetwork(bbox=[0.5, -1, 2.5, 1.5])
    assert network.subnetwork(nodes=[21, 31, 22, 32]).equals(by_box)
    assert network.subnetwork(nodes=np.array([32, 22, 31, 21])).equals(by_box)
    shapely = pytest.importorskip("shapely")
    assert network.subnetwork(polygon=shapely.box(0.5, -1, 2.5, 1.5)).equals(by_box)


@pytest.mark.parametrize("options, error, message", [
    ({}, TypeError, "subnetwork() takes exactly one of nodes=, bbox= and polygon= (got none)"),
    ({"nodes": [11], "bbox": (0, 0, 1, 1)}, TypeError,
     "subnetwork() takes exactly one of nodes=, bbox= and polygon= (got nodes, bbox)"),
    ({"nodes": [11, 99, 98]}, ValueError,
     "nodes= names 99, which is not a node number of the network (2 such in all)"),
    ({"bbox": (0, 0, 1)}, TypeError, "bbox must be four numbers (xmin, ymin, xmax, ymax), as "
     "GeoDataFrame.total_bounds gives them (got (0, 0, 1))"),
    ({"bbox": (2, 0, 1, 1)}, ValueError, "bbox (2, 0, 1, 1) is empty: it must be (xmin, ymin, "
     "xmax, ymax) with xmin <= xmax and ymin <= ymax"),
    ({"bbox": (0, 0, 1, 1), "keep": "any"}, ValueError,
     "keep must be 'inside' or 'touching' (got 'any')"),
    ({"bbox": (0, 0, 1, 1), "x": "name"}, ValueError, "x='name' is not a numeric node field; "
     "the numeric node fields are 'X', 'Y'"),
])
def test_subnetwork_refuses_bad_choices(options, error, message):
    with pytest.raises(error, match=exact(message)):
        grid().subnetwork(**options)


def test_subnetwork_of_sydney_by_box_matches_a_plain_reading(real_network):
    network = real_network("Sydney")
    box = (151.0, -34.0, 151.2, -33.8)
    part = network.subnetwork(bbox=box)
    x, y, ids = network.nodes["x"], network.nodes["y"], network.nodes["N"]
    inside = {int(n) for n, a, b in zip(ids, x, y)
              if box[0] <= a <= box[2] and box[1] <= b <= box[3]}
    assert set(part.nodes["N"].tolist()) == inside
    expected = [i for i, (a, b) in enumerate(zip(network.links["A"].tolist(),
                                                 network.links["B"].tolist()))
                if a in inside and b in inside]
    assert 0 < len(expected) < len(network.links)
    assert part.links.equals(network.links.take(expected))


# ---- renumbering --------------------------------------------------------------------------------

def test_renumber_numbers_nodes_in_table_order_and_links_follow():
    network = grid()
    renumbered, table = network.renumber(start=100)
    assert renumbered.nodes["N"].tolist() == list(range(100, 109))
    assert table["old"].tolist() == network.nodes["N"].tolist()
    assert table["new"].tolist() == list(range(100, 109))
    back = dict(zip(table["new"].tolist(), table["old"].tolist()))
    assert [back[n] for n in renumbered.links["A"].tolist()] == network.links["A"].tolist()
    assert [back[n] for n in renumbered.links["B"].tolist()] == network.links["B"].tolist()
    assert same_header(renumbered, network)
    # The table renumbers back to the very same file.
    restored, _ = renumbered.renumber(table.select(["new", "old"]))
    assert restored.to_bytes() == network.to_bytes()


@pytest.mark.parametrize("mapping, options, numbers", [
    # The zones 1 to 3 keep their numbers; the other nodes follow them, or start where asked.
    (None, {}, [1, 2, 3, 4, 5, 6]),
    (None, {"start": 101}, [1, 2, 3, 101, 102, 103]),
    # A mapping renumbers the zones it names and leaves the others.
    ({2: 9, 12: 30, 17: 31, 20: 32}, {}, [1, 9, 3, 30, 31, 32]),
])
def test_renumber_keeps_the_zones(mapping, options, numbers):
    network = korvante.Network({"N": [1, 2, 3, 12, 17, 20]},
                               {"A": [1, 2, 3, 12, 17], "B": [12, 17, 20, 20, 20]}, zones=3)
    renumbered, table = network.renumber(mapping, **options)
    assert renumbered.nodes["N"].tolist() == numbers and renumbered.zones == 3
    back = dict(zip(table["new"].tolist(), table["old"].tolist()))
    assert [back[n] for n in renumbered.links["A"].tolist()] == network.links["A"].tolist()


def test_renumber_gives_a_repeated_node_number_one_new_number():
    network = korvante.Network({"N": [7, 3, 7]}, {"A": [7, 3], "B": [3, 7]})
    renumbered, table = network.renumber()
    assert renumbered.nodes["N"].tolist() == [1, 2, 1]
    assert renumbered.links["A"].tolist() == [1, 2] and renumbered.links["B"].tolist() == [2, 1]
    assert table["old"].tolist() == [7, 3]


def test_renumber_by_a_dict_or_a_frame():
    network = grid()
    mapping = {n: 1000 - n for n in network.nodes["N"].tolist()}
    by_dict, table = network.renumber(mapping)
    assert by_dict.links["A"].tolist() == [1000 - a for a in network.links["A"].tolist()]
    assert sorted(zip(table["old"].tolist(), table["new"].tolist())) == sorted(mapping.items())
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"was": list(mapping), "now": list(mapping.values())})
    assert network.renumber(frame)[0].equals(by_dict)


@pytest.mark.parametrize("mapping, options, error, message", [
    ({11: 1}, {}, ValueError, "the mapping has no new number for node 21 (8 node rows in all)"),
    ({n: 5 for n in (11, 21, 31, 12, 22, 32, 13, 23, 33)}, {}, ValueError,
     "the mapping's values hold 5 twice; a renumbering maps one number to one number"),
    ({11: 0}, {}, ValueError, "the mapping's values holds 0 in row 0; identifiers must be from "
     "1 to 2147483647"),
    (None, {"start": 0}, ValueError, "start=0 would number the 9 nodes beyond 1 to 2147483647"),
    (None, {"start": 2**31 - 5}, ValueError,
     "start=2147483643 would number the 9 nodes beyond 1 to 2147483647"),
    (None, {"start": 1.5}, TypeError, "start must be an int (got float)"),
    (None, {"zones": 3, "start": 2}, ValueError, "start=2 would number nodes among the zones 1 "
     "to 3, which keep their numbers; start at 4 or above"),
    ({21: 5}, {"zones": 5}, ValueError, "the mapping gives a node the number 5, which the zone 5 "
     "keeps (the nodes 1 to 5 keep their numbers unless the mapping names them)"),
])
def test_renumber_refuses_bad_mappings(mapping, options, error, message):
    zones = options.pop("zones", 0)
    network = grid().replace(zones=zones)
    if zones:  # nodes 1 to 5 among the grid's
        network = network.renumber({n: i + 1 for i, n in enumerate(network.nodes["N"].tolist())}
                                   )[0]
    with pytest.raises(error, match=exact(message)):
        network.renumber(mapping, **options)


def test_renumber_needs_every_link_end_to_be_a_node():
    network = korvante.Network({"N": [1, 2]}, {"A": [1, 2], "B": [2, 9]})
    with pytest.raises(ValueError, match=exact(
            "link row 1 has B=9, which is not a node; renumbering needs every link end to be a "
            "node")):
        network.renumber()


# ---- link lengths -------------------------------------------------------------------------------

def test_link_lengths_euclidean_and_great_circle():
    network = korvante.Network({"N": [1, 2, 3], "x": [0.0, 3000.0, 3000.0],
                                "y": [0.0, 4000.0, 0.0]},
                               {"A": [1, 2, 1], "B": [2, 3, 9]})
    np.testing.assert_allclose(network.link_lengths()[:2], [5000.0, 4000.0])
    np.testing.assert_allclose(network.link_lengths(units="km")[:2], [5.0, 4.0])
    assert np.isnan(network.link_lengths()[2])  # an end that is not a node
    # One degree along a meridian, and a quarter of the equator, on the mean-radius sphere.
    lonlat = korvante.Network({"N": [1, 2, 3], "lon": [10.0, 10.0, 100.0],
                               "lat": [0.0, 1.0, 0.0]}, {"A": [1, 1], "B": [2, 3]})
    radius = 6_371_008.8
    np.testing.assert_allclose(lonlat.link_lengths(),
                               [radius * math.pi / 180, radius * math.pi / 2])
    np.testing.assert_allclose(lonlat.link_lengths(geographic=False), [1.0, 90.0])


def test_link_lengths_of_sydney_by_value_ranges_fit_the_recorded_lengths(real_network):
    network = real_network("Sydney")  # x and y hold longitude and latitude
    lengths = network.link_lengths(units="km")
    recorded = network.links["length"]
    assert np.isfinite(lengths).all()
    # The file's node coordinates are rounded to 0.001 degrees (about 100 m): over links of 2 km
    # and more, the straight lengths sit close below the recorded road lengths, in km.
    long = recorded >= 2.0
    ratio = np.median(lengths[long] / recorded[long])
    assert long.sum() > 500 and 0.9 < ratio <= 1.0
    projected = network.link_lengths(geographic=False)
    assert np.all(projected < 1.0)  # degrees taken as metres: forced Euclidean


# ---- merging ------------------------------------------------------------------------------------

def test_merge_adds_new_rows_after_the_base_and_fields_with_defaults():
    base = korvante.Network({"N": [1, 2], "x": [0.0, 1.0]},
                            {"A": [1], "B": [2], "road": ["High St"]}, banner="NET base")
    other = korvante.Network({"N": [2, 3], "x": [1.0, 5.0], "zone": [0.0, 7.0]},
                             {"A": [2, 1], "B": [3, 2], "lanes": [2.0, 3.0],
                              "road": ["Quay", "High St"]}, banner="NET other")
    merged = korvante.merge(base, other)
    assert merged.banner == "NET base"
    assert merged.nodes["N"].tolist() == [1, 2, 3]
    assert merged.nodes["zone"].tolist() == [0.0, 0.0, 7.0]
    assert keys(merged.links) == [(1, 2), (2, 3)]
    assert merged.links["lanes"].tolist() == [3.0, 2.0]  # the matched link takes the new field
    assert merged.links["road"].tolist() == ["High St", "Quay"]
    assert merged.links.fields == (korvante.Field("road", "string", 7),
                                   korvante.Field("lanes", "numeric"))


@pytest.mark.parametrize("on_conflict, x, road", [("first", 1.0, "High St"),
                                                  ("last", 9.0, "Low St")])
def test_merge_conflicts_are_refused_or_resolved(on_conflict, x, road):
    base = korvante.Network({"N": [1, 2], "x": [0.0, 1.0]},
                            {"A": [1, 2], "B": [2, 1], "road": ["High St", "Mill Rd"]})
    other = korvante.Network({"N": [2, 1], "x": [9.0, 0.0]},
                             {"A": [2, 1], "B": [1, 2], "road": ["Mill Rd", "Low St"]})
    with pytest.raises(ValueError, match=exact(
            "the node N=2 is in both networks with different values of 'x' (1.0 in base, 9.0 in "
            "other); pass on_conflict='first' to keep the base's values or 'last' to take the "
            "other's")):
        korvante.merge(base, other)
    with pytest.raises(ValueError, match="^the link A=1, B=2 is in both networks with "
                       "different values of 'road' \\('High St' in base, 'Low St' in other\\)"):
        korvante.merge(base, other.replace(nodes=base.nodes))
    merged = korvante.merge(base, other, on_conflict=on_conflict)
    assert merged.nodes["x"].tolist() == [0.0, x]
    assert merged.links["road"].tolist() == [road, "Mill Rd"]


def test_merge_matches_repeated_keys_by_order_of_appearance():
    base = korvante.Network({"N": [1, 2]}, {"A": [1, 1], "B": [2, 2], "v": [1.0, 2.0]})
    other = korvante.Network({"N": [1, 2]}, {"A": [1, 1, 1], "B": [2, 2, 2], "v": [1.0, 2.0, 3.0]})
    merged = korvante.merge(base, other)
    assert merged.links["v"].tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match="^the link A=1, B=2 is in both"):
        korvante.merge(base, other.replace(links={"A": [1, 1], "B": [2, 2], "v": [2.0, 1.0]}))


def test_merge_refuses_a_field_of_two_types_and_things_that_are_not_networks():
    base = korvante.Network({"N": [1], "zone": [1.0]}, {"A": [], "B": []})
    other = korvante.Network({"N": [1], "zone": ["1"]}, {"A": [], "B": []})
    with pytest.raises(TypeError, match=exact(
            "the node field 'zone' is numeric in base and string in other; convert one before "
            "merging")):
        korvante.merge(base, other)
    with pytest.raises(TypeError, match=exact("other must be a korvante.Network, not str")):
        korvante.merge(base, "other.net")
    with pytest.raises(ValueError, match=exact(
            "on_conflict must be 'error', 'first' or 'last' (got 'both')")):
        korvante.merge(base, base, on_conflict="both")


def test_merging_the_two_halves_of_sydney_gives_sydney(real_network):
    network = real_network("Sydney")
    middle = float(np.median(network.nodes["x"]))
    west = network.subnetwork(bbox=(-180, -90, middle, 90), keep="touching")
    east = network.subnetwork(bbox=(middle, -90, 180, 90), keep="touching")
    merged = korvante.merge(west, east)
    assert len(merged.links) == len(network.links) and len(merged.nodes) == len(network.nodes)
    assert not korvante.diff(merged, network)
    assert korvante.merge(network, network).equals(network)


# ---- table folders ------------------------------------------------------------------------------

@pytest.mark.parametrize("format", ["csv", "parquet"])
def test_to_folder_and_read_folder_give_the_same_file(tmp_path, format):
    if format == "parquet":
        pytest.importorskip("pyarrow")
    network = small_network()
    network.to_folder(tmp_path / "net", format=format)
    assert sorted(p.name for p in (tmp_path / "net").iterdir()) == [
        "korvante.json", f"links.{format}", f"nodes.{format}"]
    assert korvante.read_folder(tmp_path / "net").to_bytes() == network.to_bytes()


@pytest.mark.heavy_python
def test_read_folder_reads_the_real_folders(networks_dir, real_network):
    for name in ("SiouxFalls", "Sydney"):
        read = korvante.read_folder(networks_dir / name)
        expected = real_network(name)
        assert read.nodes.equals(expected.nodes) and read.links.equals(expected.links)


def write_csv(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("nodes, links, options", [
    ("NODE_ID,X\n4,0.5\n9,1.5\n", "From_Node_Id,To_Node_Id,cap\n4,9,100\n", {}),
    ("id,X\n4,0.5\n9,1.5\n", "init_node,term_node,cap\n4,9,100\n", {}),
    ("stop,X\n4,0.5\n9,1.5\n", "u,v,cap\n4,9,100\n", {"node_id": "stop"}),
    ("n,X\n4,0.5\n9,1.5\n", "p,q,cap\n4,9,100\n", {"a_node": "p", "b_node": "q"}),
])
def test_read_folder_finds_id_columns_under_common_names(tmp_path, nodes, links, options):
    write_csv(tmp_path / "f" / "nodes.csv", nodes)
    write_csv(tmp_path / "f" / "links.csv", links)
    network = korvante.read_folder(tmp_path / "f", **options)
    assert network.nodes["N"].tolist() == [4, 9]
    assert keys(network.links) == [(4, 9)]
    assert network.links["cap"].tolist() == [100.0]


def test_read_folder_renumbers_text_and_large_ids_only_when_asked(tmp_path):
    write_csv(tmp_path / "f" / "nodes.csv", "node,x\n5000000000,1\nstation,2\n")
    write_csv(tmp_path / "f" / "links.csv", "a,b\nstation,5000000000\n")
    with pytest.raises(ValueError, match=exact(
            "nodes.csv column 'node' holds '5000000000' in row 0, which is not a node number (a "
            "whole number from 1 to 2147483647); pass renumber=True to number the nodes 1, 2, "
            "... and keep these ids in the node field 'source_id'")):
        korvante.read_folder(tmp_path / "f")
    network = korvante.read_folder(tmp_path / "f", renumber=True)
    assert network.nodes["N"].tolist() == [1, 2]
    assert network.nodes["source_id"].tolist() == ["5000000000", "station"]
    assert keys(network.links) == [(2, 1)]


@pytest.mark.parametrize("nodes, links, options, message", [
    ("node,x\n1,0\n", "a,b\n1,2\n", {"renumber": True}, "links.csv column 'b' holds 2.0 in row "
     "0, which is not a node id"),
    ("place,x\n1,0\n", "a,b\n1,1\n", {}, "nodes.csv has no node id column under a common name "
     "(N, node, node_id or id, in any case); name it with node_id="),
    ("node,x\n1,0\n", "p,q\n1,1\n", {}, "the links.csv has no link end columns under a common "
     "name (a/b, a_node/b_node, from/to, from_node/to_node, from_node_id/to_node_id, "
     "init_node/term_node, u/v, in any case); name them with a_node= and b_node="),
    ("node,x\n1,0\n", "a,b\n1,1\n", {"node_id": "nid"}, "node_id='nid' names no column of the "
     "nodes.csv; its columns are 'node', 'x'"),
])
def test_read_folder_names_what_is_wrong(tmp_path, nodes, links, options, message):
    write_csv(tmp_path / "f" / "nodes.csv", nodes)
    write_csv(tmp_path / "f" / "links.csv", links)
    with pytest.raises(ValueError, match=exact(message)):
        korvante.read_folder(tmp_path / "f", **options)
