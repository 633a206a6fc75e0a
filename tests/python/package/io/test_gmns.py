"""GMNS folders: to_gmns then from_gmns gives back the same file bytes, folders written by other
tools read as their columns say, and bad input is refused without writing anything."""

from __future__ import annotations

import csv
import json
import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvante
from korvante._io import exact_csv
from pkgdata import real_bytes


def arrow_csv():
    pa = pytest.importorskip("pyarrow")
    return exact_csv.ArrowCsv(pa)


BACKENDS = {"plain": exact_csv.PlainCsv, "arrow": arrow_csv}


@pytest.fixture(params=["plain", "arrow"])
def csv_backend(request, monkeypatch):
    """Both CSV ways, written and read the same way."""
    chosen = BACKENDS[request.param]()
    monkeypatch.setattr(exact_csv, "backend", lambda: chosen)
    return request.param


def use_backend(monkeypatch, name):
    chosen = BACKENDS[name]()
    monkeypatch.setattr(exact_csv, "backend", lambda: chosen)


def small_network(**header):
    return korvante.Network(
        {"N": [1, 2, 3], "X": np.array([0.5, 1.0, np.nan]), "zone": np.array([1.0, 0.0, 2.0]),
         "Y": np.array([-3.25, 4.0, 5.0]), "label": ["a", "b", "c"]},
        {"A": [1, 2, 3], "B": [2, 3, 9], "distance": np.array([1.5, np.inf, -np.nan]),
         "name": ['King St, "north"', "Straße\r\nzwei", ""], "lanes": [2, 1, 3]},
        link_fields=[korvante.Field("name", "string", 40)],
        speed=np.arange(891.0).reshape(9, 99) / 7, capacity=np.full((9, 99), np.inf),
        **header,
    )


# ---- round trips --------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["SiouxFalls", "Chicago-Sketch",
                                  *(pytest.param(name, marks=pytest.mark.heavy_python)
                                    for name in ["Philadelphia", "Sydney"])])
def test_real_networks_round_trip(networks_dir, tmp_path, csv_backend, name):
    network = korvante.read_network(real_bytes(networks_dir, name))
    korvante.to_gmns(network, tmp_path / "gmns", link_names={"length": "length"})
    assert korvante.from_gmns(tmp_path / "gmns").to_bytes() == network.to_bytes()
    # The tables as a GMNS tool sees them hold the source's values under GMNS names.
    for source, written, names in (
            ("nodes.csv", "node.csv", {"node": "node_id", "x": "x_coord", "y": "y_coord"}),
            ("links.csv", "link.csv", {"a": "from_node_id", "b": "to_node_id"})):
        expected = csv_columns(networks_dir / name / source)
        columns = csv_columns(tmp_path / "gmns" / written)
        for column, values in expected.items():
            got = columns[names.get(column, column)]
            assert all(math.isclose(float(g), float(e), rel_tol=1e-9, abs_tol=1e-9)
                       for g, e in zip(got, values, strict=True)), column
    assert columns["link_id"] == [str(i) for i in range(1, len(network.links) + 1)]
    assert set(columns["directed"]) == {"true"}


def csv_columns(path):
    """{header: cells} of a CSV file, read with Python's csv module."""
    with open(path, newline="", encoding="utf-8") as handle:
        header, *rows = csv.reader(handle)
    return {name: list(cells) for name, cells in zip(header, zip(*rows))}


@pytest.mark.parametrize(("writer", "reader"), [("plain", "arrow"), ("arrow", "plain")])
def test_each_way_reads_what_the_other_wrote(tmp_path, monkeypatch, writer, reader):
    network = small_network(banner="NET scenario B", run_id="B2", zones=3, left_drive=True)
    use_backend(monkeypatch, writer)
    korvante.to_gmns(network, tmp_path / "gmns", link_names={"distance": "length"})
    use_backend(monkeypatch, reader)
    assert korvante.from_gmns(tmp_path / "gmns").to_bytes() == network.to_bytes()


def test_the_tables_gmns_tools_see(tmp_path):
    korvante.to_gmns(small_network(), tmp_path / "gmns", link_names={"distance": "length"})
    assert sorted(os.listdir(tmp_path / "gmns")) == ["korvante.json", "link.csv", "node.csv"]
    pd = pytest.importorskip("pandas")
    # GMNS reads NaN as a missing value (a NaN with its sign bit set keeps its sign).
    nodes = pd.read_csv(tmp_path / "gmns" / "node.csv", keep_default_na=False,
                        na_values=["NaN", "-nan"])
    links = pd.read_csv(tmp_path / "gmns" / "link.csv", keep_default_na=False,
                        na_values=["NaN", "-nan"])
    assert csv_columns(tmp_path / "gmns" / "node.csv")["x_coord"][2] == "NaN"
    assert list(nodes.columns) == ["node_id", "x_coord", "y_coord", "zone", "label"]
    assert nodes["x_coord"].tolist()[:2] == [0.5, 1.0] and math.isnan(nodes["x_coord"][2])
    assert nodes["y_coord"].tolist() == [-3.25, 4.0, 5.0]
    assert list(links.columns) == ["link_id", "from_node_id", "to_node_id", "directed", "length",
                                   "name", "lanes"]
    assert links["link_id"].tolist() == [1, 2, 3]
    assert links["directed"].tolist() == [True, True, True]
    assert links["length"][:2].tolist() == [1.5, math.inf] and math.isnan(links["length"][2])
    assert links["name"].tolist() == ['King St, "north"', "Straße\r\nzwei", ""]


@pytest.mark.parametrize("zones, zone_ids, zone_csv", [
    # The zones (nodes 1 to the count) are their own zone_id; the others have NaN.
    (2, ["1", "2", "NaN"], ["1", "2"]),
    (0, None, None),
])
def test_zones_in_node_csv_and_zone_csv(tmp_path, csv_backend, zones, zone_ids, zone_csv):
    network = small_network(zones=zones)
    korvante.to_gmns(network, tmp_path / "gmns")
    nodes = csv_columns(tmp_path / "gmns" / "node.csv")
    assert nodes.get("zone_id") == zone_ids
    zone_file = tmp_path / "gmns" / "zone.csv"
    assert (csv_columns(zone_file)["zone_id"] if zone_file.exists() else None) == zone_csv
    assert korvante.from_gmns(tmp_path / "gmns").to_bytes() == network.to_bytes()
    # Another tool's folder (without korvante.json) gives the zone count by zone_id alone.
    os.remove(tmp_path / "gmns" / "korvante.json")
    assert korvante.from_gmns(tmp_path / "gmns").zones == zones


def test_a_network_file_as_the_source(tmp_path):
    path = tmp_path / "scenario.net"
    small_network().write(path)
    korvante.to_gmns(path, tmp_path / "gmns")
    assert korvante.from_gmns(tmp_path / "gmns").to_bytes() == path.read_bytes()


def test_without_coordinates_node_csv_has_none(tmp_path, csv_backend):
    network = korvante.Network({"N": [4, 5], "zone": [1, 2]}, {"A": [4], "B": [5]})
    korvante.to_gmns(network, tmp_path / "gmns")
    header = exact_csv.header(str(tmp_path / "gmns" / "node.csv"))
    assert header == ["node_id", "zone"]
    assert korvante.from_gmns(tmp_path / "gmns").to_bytes() == network.to_bytes()


def test_named_coordinates_and_a_link_id_field(tmp_path, csv_backend):
    network = korvante.Network(
        {"N": [1, 2], "east": [10.0, 20.0], "north": [5.0, 6.0], "lon": [1.0, 2.0]},
        {"A": [1, 2], "B": [2, 1], "osm_id": ["w1", "w2"], "time": [0.5, 0.25]},
    )
    folder = tmp_path / "gmns"
    korvante.to_gmns(network, folder, x="east", y="north", link_names={"osm_id": "link_id"})
    assert exact_csv.header(str(folder / "node.csv")) == ["node_id", "x_coord", "y_coord", "lon"]
    assert exact_csv.header(str(folder / "link.csv")) == ["link_id", "from_node_id", "to_node_id",
                                                       "directed", "time"]
    assert korvante.from_gmns(folder).to_bytes() == network.to_bytes()


# Names any network field may have, except those GMNS tables reserve.
RESERVED = {"N", "A", "B", "node_id", "x_coord", "y_coord", "link_id", "from_node_id",
            "to_node_id", "directed", "x", "y"}
names = st.text(st.characters(exclude_categories=["Cs"], exclude_characters="=\0"),
                 min_size=1, max_size=8).filter(lambda name: name not in RESERVED)
texts = st.text(st.characters(exclude_categories=["Cs"]), max_size=12).filter(
    lambda text: len(text.encode()) <= 200)
# NaN comes back as the standard NaN with its sign; other NaN payloads are not kept.
numbers = st.floats(allow_nan=False, allow_infinity=True) | st.sampled_from(
    [math.nan, -math.nan, -0.0, 1e300, 5e-324, 0.1, 1800.0, 2.0**53 + 2])


@st.composite
def tables(draw, ids, count):
    """Fields of a table with count rows: mapping, declared string fields."""
    columns, declared = {}, []
    for name in draw(st.lists(names, max_size=3, unique=True)):
        if draw(st.booleans()):
            columns[name] = np.array(draw(st.lists(numbers, min_size=count, max_size=count)),
                                     dtype=np.float64)
        else:
            values = draw(st.lists(texts, min_size=count, max_size=count))
            widest = max([len(v.encode()) for v in values] + [1])
            declared.append(korvante.Field(name, "string", draw(st.integers(widest, 255))))
            columns[name] = values
    return {**ids, **columns}, declared


@st.composite
def networks(draw):
    node_ids = draw(st.lists(st.integers(1, 2**31 - 1), max_size=5, unique=True))
    node_count, link_count = len(node_ids), draw(st.integers(0, 5))
    nodes, node_fields = draw(tables({"N": np.array(node_ids, dtype=np.int64)}, node_count))
    if draw(st.booleans()):
        nodes["x"], nodes["y"] = (np.array(draw(st.lists(numbers, min_size=node_count,
                                                         max_size=node_count)))
                                  for _ in range(2))
    ends = st.lists(st.integers(1, 2**31 - 1), min_size=link_count, max_size=link_count)
    links, link_fields = draw(tables({"A": np.array(draw(ends)), "B": np.array(draw(ends))},
                                     link_count))
    lookup = np.random.default_rng(draw(st.integers(0, 2**32))).normal(size=(9, 99))
    lookup[0, :3] = [np.nan, np.inf, -np.inf]
    return korvante.Network(
        nodes, links, node_fields=node_fields, link_fields=link_fields, speed=lookup,
        capacity=lookup * 1e-300, banner=draw(st.sampled_from(["NET base", "NET 2035 ü"])),
        run_id="R1", zones=draw(st.integers(0, 5000)), left_drive=draw(st.booleans()),
    )


@pytest.mark.heavy_python
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.function_scoped_fixture])
@given(network=networks())
def test_generated_networks_round_trip(tmp_path_factory, csv_backend, network):
    folder = tmp_path_factory.mktemp("gmns") / "out"
    korvante.to_gmns(network, folder)
    assert korvante.from_gmns(folder).to_bytes() == network.to_bytes()


# ---- folders other tools wrote ------------------------------------------------------------------

def write_folder(folder, node_csv, link_csv, encoding="utf-8"):
    folder.mkdir()
    (folder / "node.csv").write_bytes(node_csv.encode(encoding))
    (folder / "link.csv").write_bytes(link_csv.encode(encoding))
    return folder


def test_a_folder_without_korvante_json(tmp_path, csv_backend):
    folder = write_folder(
        tmp_path / "osm",
        "\ufeffnode_id,x_coord,y_coord,name,zone_id\r\n1,151.2,-33.8,Central,\r\n"
        "2,151.3,-33.9,,7\r\n3,151.4,-34.0,Town Hall,\r\n",
        "link_id,from_node_id,to_node_id,directed,length,free_speed,lanes,allowed_uses\n"
        "101,1,2,true,0.5,50,2,auto\n102,2,3,FALSE,0.25,,1,\"auto,bike\"\n"
        "103,3,1,1,1e3,80,,walk\n",
    )
    # Node 2 is zone 7: no zone count a network file can hold.
    with pytest.warns(UserWarning, match="the zone count is left at 0"):
        network = korvante.from_gmns(folder, link_names={"distance": "length"})
    nodes, links = network.nodes, network.links
    assert nodes.column_names == ["N", "x_coord", "y_coord", "name", "zone_id"]
    assert nodes["name"].tolist() == ["Central", "", "Town Hall"]
    assert np.array_equal(nodes["zone_id"], [np.nan, 7.0, np.nan], equal_nan=True)
    # Link 102 is not directed: it is followed by its reverse.
    assert links.column_names == ["A", "B", "link_id", "distance", "free_speed", "lanes",
                                  "allowed_uses"]
    assert links["A"].tolist() == [1, 2, 3, 3] and links["B"].tolist() == [2, 3, 2, 1]
    assert links["link_id"].tolist() == [101.0, 102.0, 102.0, 103.0]
    assert links["distance"].tolist() == [0.5, 0.25, 0.25, 1000.0]
    assert links["allowed_uses"].tolist() == ["auto", "auto,bike", "auto,bike", "walk"]
    assert network.banner == korvante.Network({"N": [1]}, {"A": [1], "B": [1]}).banner
    assert not network.speed.any()


def test_field_selection_and_renaming_on_read(tmp_path, csv_backend):
    folder = write_folder(tmp_path / "g", "node_id,x_coord,y_coord\n1,0,0\n2,1,1\n",
                          "link_id,from_node_id,to_node_id,directed,geometry,capacity\n"
                          f"1,1,2,true,\"LINESTRING ({'0 0, ' * 60}1 1)\",1800\n")
    network = korvante.from_gmns(folder, node_names={"X": "x_coord", "Y": "y_coord"},
                                 link_columns=["capacity"])
    assert network.nodes.column_names == ["N", "X", "Y"]
    assert network.links.column_names == ["A", "B", "capacity"]


def test_text_ids_renumbered(tmp_path, csv_backend):
    folder = write_folder(tmp_path / "osm", "node_id,x_coord\nn7,0.5\nn3,1.5\nn9,2.5\n",
                          "from_node_id,to_node_id,directed\nn3,n9,true\nn9,n7,false\n")
    network = korvante.from_gmns(folder, renumber=True)
    assert network.nodes.column_names == ["N", "source_id", "x_coord"]
    assert network.nodes["N"].tolist() == [1, 2, 3]
    assert network.nodes["source_id"].tolist() == ["n7", "n3", "n9"]
    # n9 -> n7 is not directed: it is followed by its reverse.
    assert list(zip(network.links["A"].tolist(), network.links["B"].tolist())) == [
        (2, 3), (3, 1), (1, 3)]


@pytest.mark.parametrize("cell", [" 1", "1 ", "1_000", "\u0663", "\uff11", "0x10", "1,5"])
def test_cells_only_python_would_take_for_numbers_stay_text(tmp_path, csv_backend, cell):
    folder = write_folder(tmp_path / "g", "node_id\n1\n2\n",
                          f'from_node_id,to_node_id,code\n1,2,7\n2,1,"{cell}"\n')
    assert korvante.from_gmns(folder).links["code"].tolist() == ["7", cell]


# ---- errors -------------------------------------------------------------------------------------

GOOD_NODES = "node_id,x_coord,y_coord\n1,0,0\n2,1,1\n"
GOOD_LINKS = "link_id,from_node_id,to_node_id,directed\n1,1,2,true\n"


@pytest.mark.parametrize(("node_csv", "link_csv", "message"), [
    ("id,x_coord,y_coord\n1,0,0\n", GOOD_LINKS, "not a GMNS node table: it has no column "
                                                "'node_id'"),
    (GOOD_NODES, "link_id,a,b\n1,1,2\n", "it has no column 'from_node_id'"),
    ("", GOOD_LINKS, "is empty"),
    ("node_id,node_id\n1,1\n", GOOD_LINKS, "has the column 'node_id' twice"),
    ("node_id,x_coord,y_coord\n1,0\n", GOOD_LINKS, "Expected 3 columns, got 2|2 values where the header names 3"),
    ("node_id\nn1\n", GOOD_LINKS, "node.csv column 'node_id' holds 'n1' in row 0, which is not a "
                                  r"node number \(a whole number from 1 to 2147483647\); pass "
                                  "renumber=True"),
    ("node_id\n1.5\n", GOOD_LINKS, "node.csv column 'node_id' holds 1.5 in row 0, which is not a "
                                   "node number"),
    (GOOD_NODES, "from_node_id,to_node_id,directed\n1,2,true\n1,2,maybe\n",
     "'directed' holds 'maybe' in row 1"),
    (GOOD_NODES, "from_node_id,to_node_id,note\n1,2," + "x" * 300 + "\n",
     'link column "note" holds a value of 300 bytes'),
])
def test_folders_that_are_not_gmns(tmp_path, csv_backend, node_csv, link_csv, message):
    folder = write_folder(tmp_path / "bad", node_csv, link_csv)
    with pytest.raises(ValueError, match=message):
        korvante.from_gmns(folder)


@pytest.mark.parametrize("missing", ["node.csv", "link.csv"])
def test_a_folder_without_both_tables(tmp_path, missing):
    folder = write_folder(tmp_path / "half", GOOD_NODES, GOOD_LINKS)
    (folder / missing).unlink()
    with pytest.raises(ValueError, match=f"is not a GMNS folder: it has no {missing}"):
        korvante.from_gmns(folder)


def test_no_folder(tmp_path):
    with pytest.raises(FileNotFoundError, match="no folder"):
        korvante.from_gmns(tmp_path / "nowhere")
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileNotFoundError, match="is not a folder"):
        korvante.from_gmns(tmp_path / "file")


@pytest.mark.parametrize("extra", ["{", '{"korvante_gmns": 2}', '{"korvante_gmns": 1}', "[1]",
                                   '{"korvante_gmns": 1, "speed": ["1 2"], "capacity": []}'])
def test_a_broken_korvante_json(tmp_path, extra):
    folder = write_folder(tmp_path / "g", GOOD_NODES, GOOD_LINKS)
    (folder / "korvante.json").write_text(extra)
    with pytest.raises(ValueError, match="korvante.json is not a korvante description"):
        korvante.from_gmns(folder)


@pytest.mark.parametrize(("options", "error", "message"), [
    ({"x": "zone"}, ValueError, "x and y name the same node field 'zone'|same node field"),
    ({"x": "nope"}, ValueError, "x='nope' is not a node field"),
    ({"x": "label", "y": "Y"}, ValueError, "x='label' is not a numeric node field"),
    ({"node_names": {"nope": "a"}}, ValueError, "node_names= renames 'nope', which is not a node"),
    ({"node_names": {"X": "east"}}, ValueError, "renames the coordinate field 'X'"),
    ({"node_names": {"zone": "label"}}, ValueError, "two columns of node.csv would be named "
                                                    "'label'"),
    ({"link_names": {"lanes": "from_node_id"}}, ValueError, "two columns of link.csv would be "
                                                            "named 'from_node_id'"),
    ({"link_names": {"lanes": 3}}, TypeError, "non-empty str column names"),
])
def test_bad_options_write_nothing(tmp_path, options, error, message):
    if "x" in options and "y" not in options:
        options = {**options, "y": "zone"}
    with pytest.raises(error, match=message):
        korvante.to_gmns(small_network(), tmp_path / "gmns", **options)
    assert os.listdir(tmp_path) == []


def test_an_existing_folder(tmp_path, csv_backend):
    """A folder of its own files is replaced; anything else at the path is refused and kept."""
    folder = tmp_path / "gmns"
    korvante.to_gmns(small_network(banner="NET first"), folder)
    korvante.to_gmns(small_network(banner="NET second"), folder)
    assert korvante.from_gmns(folder).banner == "NET second"
    (folder / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="holds 'notes.txt', which a GMNS export does not "
                                              "write"):
        korvante.to_gmns(small_network(banner="NET third"), folder)
    (tmp_path / "plain").write_text("x")
    with pytest.raises(FileExistsError, match="is not a folder"):
        korvante.to_gmns(small_network(), tmp_path / "plain")
    assert sorted(os.listdir(tmp_path)) == ["gmns", "plain"]
    assert korvante.from_gmns(folder).banner == "NET second"
    assert (folder / "notes.txt").read_text() == "mine"


def test_a_failed_write_leaves_nothing(tmp_path, monkeypatch):
    folder = tmp_path / "gmns"
    korvante.to_gmns(small_network(banner="NET kept"), folder)

    def broken(self, path, names, columns, nan="nan"):
        raise OSError("disk full")

    monkeypatch.setattr(exact_csv.PlainCsv, "write", broken)
    monkeypatch.setattr(exact_csv, "backend", exact_csv.PlainCsv)
    with pytest.raises(OSError, match="disk full"):
        korvante.to_gmns(small_network(banner="NET lost"), folder)
    assert os.listdir(tmp_path) == ["gmns"]
    monkeypatch.undo()
    assert korvante.from_gmns(folder).banner == "NET kept"


def test_korvante_json_keeps_what_gmns_has_no_place_for(tmp_path):
    korvante.to_gmns(small_network(zones=3), tmp_path / "gmns", link_names={"distance": "length"})
    extra = json.loads((tmp_path / "gmns" / "korvante.json").read_text(encoding="utf-8"))
    assert extra["zones"] == 3 and extra["generated_link_id"] is True
    assert extra["link_fields"][:2] == [
        {"name": "distance", "type": "numeric", "column": "length"},
        {"name": "name", "type": "string", "column": "name", "max_size": 40},
    ]
    assert [e["column"] for e in extra["node_fields"]] == ["x_coord", "zone", "y_coord", "label"]
    assert extra["capacity"][0].split()[:2] == ["inf", "inf"]
