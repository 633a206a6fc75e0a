"""Networks from GIS layers (from_geopandas, read_gis) and from networkx graphs (from_networkx):
round trips to the same file, lines whose ends make the nodes, and bad input of every kind."""

from __future__ import annotations

import numpy as np
import pytest

import korvante
from pkgdata import exact

gpd = pytest.importorskip("geopandas")
shapely = pytest.importorskip("shapely")
pyogrio = pytest.importorskip("pyogrio")
nx = pytest.importorskip("networkx")


def town() -> korvante.Network:
    """A network with default header values (GIS layers and graphs carry no header), a string
    field declared wider than its values, and a repeated link."""
    nodes = {"N": [1, 2, 3, 7], "x": [0.0, 100.0, 100.0, -50.5], "y": [0.0, 0.0, 80.0, 20.0],
             "name": ["Depot", "Mill", "Quay", "Station é"]}
    links = {"A": [1, 2, 3, 7, 1], "B": [2, 3, 1, 1, 2], "lanes": [1.0, 2.0, np.nan, 1.0, 3.0],
             "road": ["High St", "", "Bridge Rd", "Long Way", "High St"]}
    return korvante.Network(nodes, links,
                            link_fields=[korvante.Field("road", "string", 40)])


def plain_town() -> korvante.Network:
    """The town with its string sizes following the values: GIS files and graphs keep no
    declared size."""
    return korvante.Network(town().nodes.to_numpy(), town().links.to_numpy())


def lines(*coordinates, **columns) -> gpd.GeoDataFrame:
    return gpd.GeoDataFrame(columns, geometry=[shapely.LineString(c) for c in coordinates],
                            crs="EPSG:3857")


# ---- from_geopandas -----------------------------------------------------------------------------

def test_to_geopandas_then_from_geopandas_gives_the_same_file():
    network = town()
    nodes, links = network.to_geopandas()
    assert korvante.from_geopandas(links, nodes).to_bytes() == network.to_bytes()


def test_geopandas_round_trip_of_sydney(real_network):
    real = real_network("Sydney")
    network = korvante.Network(real.nodes, real.links)  # the default header values
    nodes, links = network.to_geopandas(crs="EPSG:4326")
    assert korvante.from_geopandas(links, nodes).to_bytes() == network.to_bytes()
    # Without end columns, each line end finds the first node at its coordinates (Sydney's
    # coordinates are rounded, and some nodes share a position).
    first_at: dict[tuple[float, float], int] = {}
    for n, x, y in zip(*(real.nodes[c].tolist() for c in ("N", "x", "y"))):
        first_at.setdefault((x, y), n)
    at_position = {n: first_at[(x, y)]
                   for n, x, y in zip(*(real.nodes[c].tolist() for c in ("N", "x", "y")))}
    by_points = korvante.from_geopandas(links.drop(columns=["A", "B"]), nodes)
    for end in ("A", "B"):
        expected = [at_position[n] for n in real.links[end].tolist()]
        assert by_points.links[end].tolist() == expected
    assert by_points.links["A"].tolist() != real.links["A"].tolist()  # shared positions exist


def test_lines_alone_make_their_nodes_in_order_of_first_appearance():
    roads = lines([(5, 5), (6, 5), (9, 9)], [(9, 9), (5, 5)], [(9, 9.0004), (0, 0)],
                  name=["a", "b", "c"])
    network = korvante.from_geopandas(roads)
    assert network.nodes["N"].tolist() == [1, 2, 3, 4]
    assert network.nodes["x"].tolist() == [5.0, 9.0, 9.0, 0.0]
    assert network.nodes["y"].tolist() == [5.0, 9.0, 9.0004, 0.0]
    assert network.links["A"].tolist() == [1, 2, 3] and network.links["B"].tolist() == [2, 1, 4]
    assert network.links["name"].tolist() == ["a", "b", "c"]
    snapped = korvante.from_geopandas(roads, snap=0.001)
    assert snapped.nodes["N"].tolist() == [1, 2, 3]
    assert snapped.links["A"].tolist() == [1, 2, 2] and snapped.links["B"].tolist() == [2, 1, 3]


def test_snap_joins_chains_of_close_ends_and_matches_node_points():
    # Ends 0.6 apart in a chain: one node with snap=0.6, though the chain's ends are 1.2 apart.
    roads = lines([(0, 0), (10, 0)], [(10.6, 0), (20, 0)], [(11.2, 0), (30, 0)])
    assert korvante.from_geopandas(roads, snap=0.6).links["A"].tolist() == [1, 2, 2]
    points = gpd.GeoDataFrame({"node": [40, 50, 60, 70]},
                              geometry=shapely.points([(0, 0), (10.5, 0), (20, 0), (30, 0)]))
    network = korvante.from_geopandas(roads, points, snap=0.8)
    assert network.links["A"].tolist() == [40, 50, 50]
    assert network.links["B"].tolist() == [50, 60, 70]
    assert network.nodes["x"].tolist() == [0.0, 10.5, 20.0, 30.0]  # from the points
    with pytest.raises(ValueError, match=exact(
            "links row 0 ends at (10.0, 0.0), and no node point is at that point (3 such "
            "line ends in all); give snap= or end columns (a_node=, b_node=)")):
        korvante.from_geopandas(roads, points)


@pytest.mark.parametrize("ids", [[7, 5, 9, 3], [5, 7, 3, 9], [9, 3, 7, 5]])
def test_snap_takes_the_first_of_equally_near_points_in_row_order(ids):
    """Each line end has two node points equally near, whichever the spatial index lists
    first: the one earlier in the node layer is taken."""
    roads = lines([(0, 0), (10, 0)])
    points = gpd.GeoDataFrame({"N": ids}, geometry=shapely.points(
        [(0, 1), (0, -1), (10, -1), (10, 1)]))
    network = korvante.from_geopandas(roads, points, snap=2.0)
    assert (network.links["A"].tolist(), network.links["B"].tolist()) == ([ids[0]], [ids[2]])


def test_osm_ids_need_renumber_and_are_kept_in_source_id():
    osm = [5_000_000_001, 5_000_000_002, 31]
    points = gpd.GeoDataFrame({"highway": ["crossing", "", "stop"]},
                              index=gpd.pd.Index(osm, name="osmid"),
                              geometry=shapely.points([(0, 0), (1, 0), (1, 1)]))
    roads = gpd.GeoDataFrame({"length": [1.0, 1.0]}, index=gpd.pd.MultiIndex.from_tuples(
        [(osm[0], osm[1], 0), (osm[1], osm[2], 0)], names=["u", "v", "key"]),
        geometry=shapely.linestrings([[(0, 0), (1, 0)], [(1, 0), (1, 1)]]))
    with pytest.raises(ValueError, match=exact(
            "the node column 'osmid' holds 5000000001 in row 0, which is not a node number (a "
            "whole number from 1 to 2147483647); pass renumber=True to number the nodes 1, 2, "
            "... and keep these ids in the node field 'source_id'")):
        korvante.from_geopandas(roads, points, node_id="osmid")
    network = korvante.from_geopandas(roads, points, node_id="osmid", renumber=True)
    assert network.nodes["N"].tolist() == [1, 2, 3]
    assert network.nodes["source_id"].tolist() == [float(i) for i in osm]
    assert network.links["A"].tolist() == [1, 2] and network.links["B"].tolist() == [2, 3]
    assert network.links["key"].tolist() == [0.0, 0.0]
    with pytest.raises(ValueError, match=exact(
            "the links name their ends in 'u' and 'v', but the nodes have no id column under a "
            "common name (N, node, node_id or id, in any case); name it with node_id=")):
        korvante.from_geopandas(roads, points.reset_index(drop=True))


@pytest.mark.parametrize("geometry, message", [
    (shapely.points([(0, 0)]), "links row 0 has a Point; links must be LineStrings (split "
     "MultiLineStrings with explode()) (1 such rows in all)"),
    (shapely.from_wkt(["MULTILINESTRING ((0 0, 1 1))"]), "links row 0 has a MultiLineString; links "
     "must be LineStrings (split MultiLineStrings with explode()) (1 such rows in all)"),
    ([None], "links row 0 has no geometry; links must be LineStrings (split MultiLineStrings "
     "with explode()) (1 such rows in all)"),
    (shapely.from_wkt(["LINESTRING EMPTY"]), "links row 0 has an empty LineString; links must "
     "be LineStrings (split MultiLineStrings with explode()) (1 such rows in all)"),
])
def test_from_geopandas_names_a_wrong_geometry(geometry, message):
    with pytest.raises(ValueError, match=exact(message)):
        korvante.from_geopandas(gpd.GeoDataFrame({"v": [1.0]}, geometry=geometry))


@pytest.mark.parametrize("call, error, message", [
    (lambda roads: korvante.from_geopandas(roads.drop(columns="geometry")), TypeError,
     "links must be a geopandas GeoDataFrame, not DataFrame"),
    (lambda roads: korvante.from_geopandas(roads, snap=-1), ValueError,
     "snap must be a finite distance of 0 or more (got -1)"),
    (lambda roads: korvante.from_geopandas(roads, a_node="from"), ValueError,
     "a_node='from' names no column of the links; its columns are 'v'"),
    (lambda roads: korvante.from_geopandas(roads, node_id="n"), ValueError,
     "node_id= names a column of the node layer, and there is none"),
])
def test_from_geopandas_refuses_bad_options(call, error, message):
    with pytest.raises(error, match=exact(message)):
        call(lines([(0, 0), (1, 1)], v=[1.0]))


# ---- read_gis -----------------------------------------------------------------------------------

@pytest.mark.parametrize("extension", ["gpkg", "geojson", "fgb"])
def test_export_gis_then_read_gis_gives_the_same_file(tmp_path, extension):
    network = plain_town()
    korvante.export_gis(network, tmp_path / f"town.{extension}", crs="EPSG:3857")
    assert korvante.read_gis(tmp_path / f"town.{extension}").to_bytes() == network.to_bytes()


def test_read_gis_takes_a_file_of_lines_alone_and_names_its_layers(tmp_path):
    roads = lines([(0, 0), (1, 0)], [(1, 0), (1, 1)], lanes=[2, 1])
    pyogrio.write_dataframe(roads, tmp_path / "roads.gpkg", layer="roads")
    network = korvante.read_gis(tmp_path / "roads.gpkg")
    assert network.links["A"].tolist() == [1, 2] and network.links["B"].tolist() == [2, 3]
    assert network.links["lanes"].tolist() == [2.0, 1.0]
    pyogrio.write_dataframe(roads, tmp_path / "roads.gpkg", layer="more", append=True)
    with pytest.raises(ValueError, match="^cannot tell which layer of .*roads.gpkg holds the "
                       "links; name it with links_layer= \\(its layers are 'roads', 'more'\\)$"):
        korvante.read_gis(tmp_path / "roads.gpkg")
    assert korvante.read_gis(tmp_path / "roads.gpkg", links_layer="more").equals(network)
    with pytest.raises(ValueError, match="has no layer 'nodes' \\(nodes_layer=\\)"):
        korvante.read_gis(tmp_path / "roads.gpkg", links_layer="more", nodes_layer="nodes")
    with pytest.raises(FileNotFoundError, match="^no file .*none.gpkg$"):
        korvante.read_gis(tmp_path / "none.gpkg")


# ---- from_networkx ------------------------------------------------------------------------------

def link_rows(network: korvante.Network) -> korvante.Table:
    links = network.links
    return links.take(np.lexsort((links["B"], links["A"])))


def test_to_networkx_then_from_networkx_gives_the_same_nodes_and_links():
    network = plain_town()
    back = korvante.from_networkx(network.to_networkx())
    assert back.nodes.equals(network.nodes)
    assert link_rows(back).equals(link_rows(network))  # networkx orders edges by source node


def test_networkx_round_trip_of_sioux_falls(real_network):
    network = korvante.Network(real_network("SiouxFalls").nodes,
                               real_network("SiouxFalls").links)
    back = korvante.from_networkx(network.to_networkx())
    assert back.nodes.equals(network.nodes)
    assert link_rows(back).equals(link_rows(network))


def osm_graph() -> nx.MultiDiGraph:
    graph = nx.MultiDiGraph(crs="EPSG:4326")
    graph.add_node(6_000_000_001, x=151.2, y=-33.8, street_count=3)
    graph.add_node(6_000_000_002, x=151.3, y=-33.9)
    graph.add_edge(6_000_000_001, 6_000_000_002, osmid=88, name="George St", length=12.5)
    graph.add_edge(6_000_000_002, 6_000_000_001, osmid=89, length=12.5)
    return graph


def test_osm_graph_with_renumber():
    network = korvante.from_networkx(osm_graph(), renumber=True)
    assert network.nodes["N"].tolist() == [1, 2]
    assert network.nodes["source_id"].tolist() == [6_000_000_001.0, 6_000_000_002.0]
    assert np.isnan(network.nodes["street_count"][1])  # missing number: NaN
    assert network.links["name"].tolist() == ["George St", ""]  # missing string: ""
    assert network.links["A"].tolist() == [1, 2] and network.links["B"].tolist() == [2, 1]
    lengths = network.link_lengths()  # x, y in longitude and latitude
    assert 14_000 < lengths[0] < 15_000


@pytest.mark.parametrize("change, error, message", [
    (lambda g: g, ValueError, "the graph's list of nodes holds 6000000001 in row 0, which is not "
     "a node "
     "number (a whole number from 1 to 2147483647); pass renumber=True to number the nodes 1, "
     "2, ... and keep these ids in the node field 'source_id'"),
    (lambda g: g.to_undirected(), TypeError, "graph is undirected; a network's links have a "
     "direction: pass graph.to_directed() for a link each way"),
])
def test_from_networkx_refuses_bad_graphs(change, error, message):
    with pytest.raises(error, match=exact(message)):
        korvante.from_networkx(change(osm_graph()))


@pytest.mark.parametrize("attribute, value, message", [
    ("geometry", shapely.Point(0, 0), "the edge attribute 'geometry' holds <POINT (0 0)> (a "
     "Point) at edge 1; attributes must be numbers or strings, every value of one attribute of "
     "one kind"),
    ("osmid", [88, 90], "the edge attribute 'osmid' holds [88, 90] (a list) at edge 1; "
     "attributes must be numbers or strings, every value of one attribute of one kind"),
    ("name", 7, "the edge attribute 'name' holds 7 (a int) at edge 1; attributes must be "
     "numbers or strings, every value of one attribute of one kind"),
])
def test_from_networkx_names_an_attribute_it_cannot_keep(attribute, value, message):
    graph = osm_graph()
    graph.add_edge(6_000_000_001, 6_000_000_002, **{attribute: value})
    with pytest.raises(TypeError, match=exact(message)):
        korvante.from_networkx(graph, renumber=True)
