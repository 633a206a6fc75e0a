"""Network.to_geopandas and export_gis: points and lines placed from node coordinates, GIS files
written whole or not at all."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest

import korvante

from pkgdata import fail_links_layer

gpd = pytest.importorskip("geopandas")
pyogrio = pytest.importorskip("pyogrio")
shapely = pytest.importorskip("shapely")
pd = pytest.importorskip("pandas")

# Files written without a crs= make pyogrio say that they have no projection.
pytestmark = pytest.mark.filterwarnings("ignore:.crs. was not provided")


def small_network(**node_columns):
    """Three nodes (numbered out of order) and four links, one of them back and forth."""
    nodes = {"N": [30, 10, 20], **(node_columns or {"x": [3.0, 1.0, 2.0], "y": [0.5, 0.1, 0.2]})}
    links = {"A": [10, 20, 30, 20], "B": [20, 30, 10, 10], "speed": [50.0, 30.0, 80.0, 30.0],
             "name": ["Main", "Mill", "", "Main"]}
    return korvante.Network(nodes, links, banner="NET small town")


def line_coordinates(geometry):
    return [list(map(tuple, shapely.get_coordinates(line))) for line in geometry]


def real_network(networks_dir, name):
    folder = networks_dir / name
    return korvante.Network(pd.read_csv(folder / "nodes.csv"), pd.read_csv(folder / "links.csv"),
                            node_id="node", a_node="a", b_node="b")


def test_points_lines_and_columns():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nodes, links = small_network().to_geopandas(crs="EPSG:3857")
    assert list(nodes.columns) == ["N", "x", "y", "geometry"]
    assert list(links.columns) == ["A", "B", "speed", "name", "geometry"]
    assert nodes.crs == links.crs == "EPSG:3857"
    assert list(zip(nodes.geometry.x, nodes.geometry.y)) == [(3.0, 0.5), (1.0, 0.1), (2.0, 0.2)]
    assert line_coordinates(links.geometry) == [
        [(1.0, 0.1), (2.0, 0.2)], [(2.0, 0.2), (3.0, 0.5)], [(3.0, 0.5), (1.0, 0.1)],
        [(2.0, 0.2), (1.0, 0.1)],
    ]
    assert links["name"].tolist() == ["Main", "Mill", "", "Main"]
    assert links["speed"].tolist() == [50.0, 30.0, 80.0, 30.0]


@pytest.mark.parametrize("names, options", [
    (("X", "Y"), {}),
    (("lon", "lat"), {}),
    (("XCOORD", "YCOORD"), {}),
    (("east", "north"), {"x": "east", "y": "north"}),
])
def test_coordinate_fields_found_or_named(names, options):
    network = small_network(**{names[0]: [3.0, 1.0, 2.0], names[1]: [0.5, 0.1, 0.2]})
    nodes, links = network.to_geopandas(**options)
    assert list(nodes.geometry.x) == [3.0, 1.0, 2.0]
    assert line_coordinates(links.geometry)[0] == [(1.0, 0.1), (2.0, 0.2)]


@pytest.mark.parametrize("node_columns, options, message", [
    ({"east": [0.0] * 3, "north": [0.0] * 3}, {}, "no node coordinates found"),
    ({"x": [0.0] * 3, "y": [0.0] * 3}, {"x": "easting"}, "x='easting' is not a node field"),
])
def test_coordinates_that_cannot_be_found(node_columns, options, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        small_network(**node_columns).to_geopandas(**options)


def test_a_field_named_geometry_is_refused():
    network = korvante.Network({"N": [1], "x": [0.0], "y": [0.0]},
                               {"A": [1], "B": [1], "geometry": ["straight"]})
    with pytest.raises(ValueError, match="a field named 'geometry' would clash with the "
                                         "geometry column"):
        network.to_geopandas()


def test_unplaced_links_and_nodes_get_empty_geometries():
    network = korvante.Network(
        {"N": [1, 2, 3, 4], "x": np.array([0.0, 1.0, np.nan, 5.0]), "y": [0.0, 1.0, 2.0, 5.0]},
        {"A": [1, 1, 2, 9, 4], "B": [2, 3, 7, 1, 1]},
    )
    with pytest.warns(UserWarning) as caught:
        nodes, links = network.to_geopandas()
    messages = [str(w.message) for w in caught]
    assert messages == [
        "3 of 5 links have no straight line (2 with an end that is not a node, 1 with an end "
        "node whose 'x' or 'y' is not finite); they get an empty geometry",
        "1 of 4 nodes have an 'x' or 'y' that is not finite; they get an empty geometry",
    ]
    assert all(w.filename == __file__ for w in caught)
    assert nodes.geometry.is_empty.tolist() == [False, False, True, False]
    assert links.geometry.is_empty.tolist() == [False, True, True, True, False]
    assert set(links.geometry.geom_type) == {"LineString"}
    assert line_coordinates(links.geometry[[0, 4]]) == [[(0, 0), (1, 1)], [(5, 5), (0, 0)]]


def test_repeated_node_number_takes_its_first_row():
    network = korvante.Network({"N": [5, 2, 5], "x": [0.0, 1.0, 9.0], "y": [0.0, 1.0, 9.0]},
                               {"A": [2, 5], "B": [5, 2]})
    _, links = network.to_geopandas()
    assert line_coordinates(links.geometry) == [[(1, 1), (0, 0)], [(0, 0), (1, 1)]]


def test_empty_network():
    network = korvante.Network({"N": np.array([], np.int32), "x": np.array([]),
                                "y": np.array([])},
                               {"A": np.array([], np.int32), "B": np.array([], np.int32)})
    nodes, links = network.to_geopandas()
    assert len(nodes) == len(links) == 0
    assert "geometry" in links


@pytest.mark.parametrize("name", ["SiouxFalls", "Chicago-Sketch", "Philadelphia", "Sydney"])
def test_real_networks(networks_dir, name):
    """Every line runs from the A node's coordinates to the B node's, as pandas joins the node
    table to the link table."""
    network = real_network(networks_dir, name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nodes, links = network.to_geopandas()
    assert len(nodes) == len(network.nodes) and len(links) == len(network.links)
    table = pd.DataFrame({"x": network.nodes["x"], "y": network.nodes["y"]},
                         index=network.nodes["N"])
    coordinates = shapely.get_coordinates(links.geometry).reshape(-1, 2, 2)
    for end, column in enumerate(["A", "B"]):
        expected = table.loc[network.links[column]]
        np.testing.assert_array_equal(coordinates[:, end, 0], expected["x"].to_numpy())
        np.testing.assert_array_equal(coordinates[:, end, 1], expected["y"].to_numpy())
    np.testing.assert_array_equal(nodes.geometry.x, network.nodes["x"])
    np.testing.assert_array_equal(nodes.geometry.y, network.nodes["y"])


def test_needs_a_network():
    from korvante._io.gis_write import to_geopandas

    with pytest.raises(TypeError, match="network must be a korvante.Network, not str"):
        to_geopandas("city.net", x=None, y=None, crs=None, stacklevel=2)


def test_missing_library_is_named(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "geopandas", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'korvante[geo]'")):
        small_network().to_geopandas()


# ---- export_gis ---------------------------------------------------------------------------------

def read_layers(files):
    """{layer name: GeoDataFrame} of the files written."""
    layers = {}
    for file in files:
        for layer, _ in pyogrio.list_layers(file):
            layers[layer] = pyogrio.read_dataframe(file, layer=layer)
    return layers


@pytest.mark.parametrize("name, written", [
    ("town.gpkg", {"town.gpkg": ["nodes", "links"]}),
    ("town.GeoJSON", {"town.nodes.GeoJSON": ["nodes"], "town.links.GeoJSON": ["links"]}),
    ("town.fgb", {"town.nodes.fgb": ["nodes"], "town.links.fgb": ["links"]}),
])
def test_export_formats(tmp_path, name, written):
    files = korvante.export_gis(small_network(), tmp_path / name, crs="EPSG:4326")
    assert [f.name for f in files] == list(written)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(written)
    assert {f.name: [layer for layer, _ in pyogrio.list_layers(f)] for f in files} == written
    layers = read_layers(files)
    assert layers["nodes"]["N"].tolist() == [30, 10, 20]
    assert list(zip(layers["nodes"].geometry.x, layers["nodes"].geometry.y)) == [
        (3.0, 0.5), (1.0, 0.1), (2.0, 0.2)]
    assert layers["links"][["A", "B", "speed"]].values.tolist() == [
        [10, 20, 50.0], [20, 30, 30.0], [30, 10, 80.0], [20, 10, 30.0]]
    assert layers["links"]["name"].fillna("").tolist() == ["Main", "Mill", "", "Main"]
    assert line_coordinates(layers["links"].geometry)[1] == [(2.0, 0.2), (3.0, 0.5)]
    assert layers["links"].crs.to_epsg() == 4326


@pytest.mark.parametrize("extension", [".gpkg", ".geojson", ".fgb"])
def test_export_keeps_unplaced_links_as_empty_rows(tmp_path, extension):
    network = korvante.Network({"N": [1, 2], "x": [0.0, 1.0], "y": [0.0, 1.0]},
                               {"A": [1, 1], "B": [2, 3], "lanes": [2.0, 3.0]})
    with pytest.warns(UserWarning, match="1 of 2 links have no straight line"):
        files = korvante.export_gis(network, tmp_path / f"net{extension}")
    links = read_layers(files)["links"]
    assert links["lanes"].tolist() == [2.0, 3.0]
    assert [g is None or g.is_empty for g in links.geometry] == [False, True]


def test_export_replaces_whole_files(tmp_path):
    target = tmp_path / "town.gpkg"
    korvante.export_gis(small_network(), target)
    smaller = korvante.Network({"N": [1, 2], "x": [0.0, 1.0], "y": [0.0, 1.0]},
                               {"A": [1], "B": [2]})
    korvante.export_gis(smaller, str(target))
    layers = read_layers([target])
    assert len(layers["nodes"]) == 2 and len(layers["links"]) == 1
    assert list(layers["links"].columns) == ["A", "B", "geometry"]


@pytest.mark.parametrize("name, node_fields, options, message", [
    ("town.shp", ("x", "y"), {}, "cannot tell the GIS format of"),
    ("town", ("x", "y"), {}, "its extension must be .gpkg (GeoPackage), .geojson (GeoJSON) or "
                             ".fgb (FlatGeobuf)"),
    ("town.gpkg", ("x", "y"), {"x": "lon"}, "x='lon' is not a node field"),
    ("town.geojson", ("east", "north"), {}, "no node coordinates found"),
])
def test_export_refusals_write_nothing(tmp_path, name, node_fields, options, message):
    network = small_network(**{field: [0.0] * 3 for field in node_fields})
    (tmp_path / "town.links.geojson").write_bytes(b"kept")
    with pytest.raises(ValueError, match=re.escape(message)):
        korvante.export_gis(network, tmp_path / name, **options)
    assert [p.name for p in tmp_path.iterdir()] == ["town.links.geojson"]
    assert (tmp_path / "town.links.geojson").read_bytes() == b"kept"


@pytest.mark.parametrize("name", ["town.gpkg", "town.fgb"])
def test_export_failure_leaves_existing_files_alone(tmp_path, monkeypatch, name):
    """A write that fails on the links layer leaves the earlier files as they were."""
    korvante.export_gis(small_network(), tmp_path / name)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    fail_links_layer(monkeypatch)
    with pytest.raises(OSError, match="disk full"):
        korvante.export_gis(small_network(x=[7.0] * 3, y=[7.0] * 3), tmp_path / name)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_export_needs_a_network(tmp_path):
    with pytest.raises(TypeError, match="network must be a korvante.Network"):
        korvante.export_gis({"N": [1]}, tmp_path / "a.gpkg")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, kept", [("town.gpkg", True), ("town.fgb", False)])
def test_a_geopackage_keeps_the_header_and_lookup_tables(tmp_path, name, kept):
    network = small_network().replace(banner="NET Town 2030", run_id="R7", zones=10,
                                      left_drive=True, speed=np.full((9, 99), 42.5))
    korvante.export_gis(network, tmp_path / name, crs="EPSG:3857")
    back = korvante.read_gis(tmp_path / name)
    header = (network.banner, network.run_id, network.zones, network.left_drive)
    assert ((back.banner, back.run_id, back.zones, back.left_drive) == header) is kept
    assert bool((back.speed == 42.5).all()) is kept
    if kept:  # and the network itself, to the byte
        assert back.to_bytes() == network.to_bytes()


@pytest.mark.parametrize("extension", [".gpkg", ".geojson", ".fgb"])
def test_arrow_and_geodataframe_writes_agree(tmp_path, monkeypatch, extension):
    # Unplaced nodes and links, NaN and infinite values, strings: the WKB made here and the
    # geometries of a GeoDataFrame read back the same.
    network = korvante.Network(
        {"N": [1, 2, 3], "x": [0.0, 1.5, np.nan], "y": [0.0, -2.0, 1.0]},
        {"A": [1, 2, 1, 3], "B": [2, 1, 9, 1], "v": [1.0, np.nan, np.inf, -2.5],
         "name": ["a", "", "Ōtautahi", "d"]})
    written = {}
    for way, gdal in (("arrow", (0, 0, 0)), ("geopandas", (99, 0, 0))):
        monkeypatch.setattr("korvante._io.gis_write.ARROW_GDAL", gdal)
        (tmp_path / way).mkdir()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the unplaced rows, said each time
            files = korvante.export_gis(network, tmp_path / way / f"net{extension}",
                                        crs="EPSG:3857")
        written[way] = read_layers(files)
    for layer in ("nodes", "links"):
        arrow, frames = written["arrow"][layer], written["geopandas"][layer]
        assert arrow.drop(columns="geometry").equals(frames.drop(columns="geometry"))
        assert [g.wkt if g is not None else None for g in arrow.geometry] == \
            [g.wkt if g is not None else None for g in frames.geometry]
    assert written["arrow"]["links"].geometry[0].wkt == "LINESTRING (0 0, 1.5 -2)"


@pytest.mark.parametrize("nodes, crs, warned", [
    ({"x": [691_000.0, 842_823.0, 700_000.0], "y": [1.9e6, 2.0e6, 1.95e6]}, "EPSG:4326", True),
    ({"x": [691_000.0, 842_823.0, 700_000.0], "y": [1.9e6, 2.0e6, 1.95e6]}, "EPSG:26916",
     False),
    ({"x": [151.2, 151.3, 151.25], "y": [-33.9, -33.8, -33.85]}, "EPSG:4326", False),
])
def test_a_geographic_crs_for_coordinates_that_are_not_degrees(tmp_path, nodes, crs, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        korvante.export_gis(small_network(**nodes), tmp_path / "town.gpkg", crs=crs)
        small_network(**nodes).to_geopandas(crs=crs)
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    expected = ("the node coordinates ('x' from 691,000 to 842,823, 'y' from 1.9e+06 to "
                f"2e+06) cannot be longitude and latitude, but crs='{crs}' is geographic; give "
                "the crs the coordinates are in (a projected one)")
    assert messages == ([expected] * 2 if warned else [])


def test_progress_is_drawn_on_request(tmp_path, capsys):
    pytest.importorskip("tqdm")
    korvante.export_gis(small_network(), tmp_path / "quiet.gpkg", crs="EPSG:3857")
    assert capsys.readouterr().err == ""
    korvante.export_gis(small_network(), tmp_path / "shown.gpkg", crs="EPSG:3857",
                        progress=True)
    assert "writing" in capsys.readouterr().err
