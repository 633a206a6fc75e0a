"""Networks built from any table: round trips to the byte, refused inputs with their messages."""

import numpy as np
import pytest

import _korvante
import korvante
from korvante import Field
from pkgdata import (CAPACITY, REAL_NETWORKS, SPEED, NetworkImage, city_bytes, exact, real_bytes,
                     small_links, small_network, small_nodes)

Core = _korvante._NetworkCore


def header_of(network):
    return dict(speed=network.speed, capacity=network.capacity, banner=network.banner,
                run_id=network.run_id, zones=network.zones, left_drive=network.left_drive)


def pandas_tables(network):
    pytest.importorskip("pandas")
    return network.nodes.to_pandas(), network.links.to_pandas(), {}


def polars_tables(network):
    pytest.importorskip("polars")
    # polars keeps no field metadata: the declared string sizes are passed along.
    return network.nodes.to_polars(), network.links.to_polars(), dict(
        node_fields=network.nodes.fields, link_fields=network.links.fields)


def arrow_tables(network):
    pytest.importorskip("pyarrow")
    return network.nodes.to_arrow(), network.links.to_arrow(), {}


def korvante_tables(network):
    return network.nodes, network.links, {}


def numpy_tables(network):
    return network.nodes.to_numpy(), network.links.to_numpy(), dict(
        node_fields=network.nodes.fields, link_fields=network.links.fields)


def stream_tables(network):
    class Stream:  # any object with __arrow_c_stream__
        def __init__(self, table):
            self.table = table

        def __arrow_c_stream__(self, requested_schema=None):
            return self.table.__arrow_c_stream__(requested_schema)

    return Stream(network.nodes), Stream(network.links), {}


CONVERSIONS = [pandas_tables, polars_tables, arrow_tables, korvante_tables, numpy_tables,
               stream_tables]


@pytest.mark.parametrize("tables", CONVERSIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("data", [NetworkImage().bytes(), city_bytes(2000)], ids=["image", "city"])
def test_round_trip_gives_back_the_file(data, tables):
    network = korvante.read_network(data)
    nodes, links, options = tables(network)
    rebuilt = korvante.Network(nodes, links, **header_of(network), **options)
    # What the engine writes for the file (the file itself when the engine wrote it).
    assert rebuilt.to_bytes() == Core.from_bytes(data).to_bytes()
    assert rebuilt.equals(network)


def test_building_matches_the_engine_from_parts():
    network = small_network()
    nodes, links = small_nodes(), small_links()
    engine = Core.to_bytes_from_parts(
        nodes["N"], [("x", "numeric"), ("name", "string")],
        [np.array(nodes["x"]), nodes["name"]], links["A"], links["B"],
        [("length", "numeric"), ("label", "string")], [links["length"], links["label"]],
        SPEED, CAPACITY, banner="NET test", run_id="R7", zones=3)
    assert network.to_bytes() == engine
    assert network.nodes.fields[1] == Field("name", "string", 9)  # "Bridge é" takes 9 bytes


def test_equals_tells_networks_apart():
    network = small_network()
    assert network.equals(small_network()) and not network.equals("network")
    nan_links = small_links() | {"length": np.array([np.nan, 2.5, np.nan])}
    assert korvante.Network(small_nodes(), nan_links).equals(
        korvante.Network(small_nodes(), nan_links))  # NaN equals NaN
    for changes in (dict(banner="NET other"), dict(run_id="R8"), dict(zones=4),
                    dict(left_drive=True), dict(speed=SPEED + 0.25), dict(capacity=CAPACITY * 2),
                    dict(nodes=small_nodes() | {"x": [0.5, -1.0, 2.5]}),
                    dict(nodes=small_nodes() | {"name": ["Depot", "Bridge", ""]}),
                    dict(links=small_links() | {"length": [10.0, 2.5, 0.0]}),
                    dict(links=small_links() | {"B": np.array([2, 5, 2], dtype=np.int32)}),
                    dict(links={k: v[:2] for k, v in small_links().items()})):
        other = network.replace(**changes)
        assert not network.equals(other) and not other.equals(network), changes


def test_header_defaults_and_normalisation():
    plain = korvante.Network(small_nodes(), small_links())
    assert (plain.banner, plain.run_id, plain.zones, plain.left_drive) == (
        "NET PGM=KORVANTE VER=0.2.1", "KORVANTE", 0, False)
    assert not plain.speed.any() and not plain.capacity.any() and plain.speed.shape == (9, 99)
    # The values the file will hold, shown at once: each normalisation drops one "ID=".
    odd = small_network().replace(banner="NET x  \n", run_id="ID=ID=ID=7\0")
    assert (odd.banner, odd.run_id) == ("NET x", "ID=7")
    assert korvante.read_network(odd.to_bytes()).run_id == "7"


@pytest.mark.parametrize("changes, error, message", [
    # An argument the file cannot hold is the caller's mistake, named as such.
    (dict(banner="XYZ"), ValueError, "banner='XYZ' is not a banner, which begins with NET (such "
     "as 'NET XYZ')"),
    (dict(banner=b"NET x"), TypeError, "banner must be a str or None (got bytes)"),
    (dict(run_id=7), TypeError, "run_id must be a str or None (got int)"),
    (dict(zones=-1), ValueError, "zones=-1 is not a zone count, which is from 0 to 4294967295"),
    (dict(zones=2**32), ValueError, "zones=4294967296 is not a zone count, which is from 0 to "
     "4294967295"),
    (dict(zones=2.0), TypeError, "zones must be an int or None (got float)"),
    (dict(speed=np.zeros((99, 9))), ValueError, "speed must have shape (9, 99) (got (99, 9))"),
    (dict(capacity=[[1, 2]]), ValueError, "capacity must have shape (9, 99) (got (1, 2))"),
])
@pytest.mark.parametrize("build", ["Network", "replace"])
def test_header_and_lookup_table_errors(changes, error, message, build):
    with pytest.raises(error, match=exact(message)):
        if build == "Network":
            korvante.Network(small_nodes(), small_links(), **changes)
        else:
            small_network().replace(**changes)


def test_a_numpy_zone_count_is_taken():
    assert small_network().replace(zones=np.uint32(4294967295)).zones == 4294967295


def test_structural_columns_under_other_names():
    nodes = {"node": [5, 6], "N_old": [1.0, 2.0]}
    links = {"from": np.array([5], np.int64), "to": np.array([6.0]), "cost": [1]}
    network = korvante.Network(nodes, links, node_id="node", a_node="from", b_node="to")
    assert network.nodes.column_names == ["N", "N_old"]
    assert network.links.column_names == ["A", "B", "cost"]
    assert network.links["B"].dtype == np.int32 and network.links["cost"].dtype == np.float64


def test_declared_fields():
    network = small_network(node_fields=[Field("name", "string", 40)])
    assert network.nodes.fields[1] == Field("name", "string", 40)
    assert korvante.read_info(network.to_bytes()).node_fields[1].max_size == 40
    with pytest.raises(TypeError, match=exact('node column "name" is declared numeric but holds '
                                              "strings")):
        small_network(node_fields=[Field("name", "numeric")])
    with pytest.raises(ValueError, match=exact("link_fields declares 'speed', which links does "
                                               "not have")):
        small_network(link_fields=[Field("speed", "numeric")])
    with pytest.raises(ValueError, match="max_size must be within 1..255"):
        Field("name", "string", 0)


def test_null_to_nan():
    links = small_links() | {"length": [1.0, None, 3.0]}
    with pytest.raises(ValueError, match=exact('link column "length" has a null in row 1; pass '
                                               "null_to_nan=True to store nulls as NaN")):
        korvante.Network(small_nodes(), links)
    network = korvante.Network(small_nodes(), links, null_to_nan=True)
    assert np.isnan(network.links["length"][1]) and network.links["length"][2] == 3.0


def nodes_with(**columns):
    return {"N": np.array([1, 2], dtype=np.int32), **columns}


LINKS = {"A": [1], "B": [2]}
WIDE = "é" * 128  # 256 bytes of UTF-8


@pytest.mark.parametrize("nodes, error, message", [
    ({"x": [1, 2]}, ValueError, "nodes has no column 'N' for the structural column 'N'; name "
                                "another with node_id= (the columns of nodes are 'x'; "
                                "korvante.read_folder finds common names such as node, a and b "
                                "itself)"),
    ({"N": [1, 0]}, ValueError, 'node column "N" holds 0 in row 1; identifiers must be from 1 to '
                                "2147483647"),
    ({"N": [1, 2**31]}, ValueError, 'node column "N" holds 2147483648 in row 1; identifiers must '
                                    "be from 1 to 2147483647"),
    ({"N": [1.0, 2.5]}, ValueError, 'node column "N" holds 2.5 in row 1; identifiers must be '
                                    "whole numbers"),
    ({"N": [1, None]}, ValueError, 'node column "N" has a null in row 1; identifiers cannot be '
                                   "null"),
    ({"N": ["1", "2"]}, TypeError, 'node column "N" holds identifiers, which must be integers '
                                   "(got str)"),
    (nodes_with(name=["a", None]), ValueError, 'node column "name" has a null in row 1; pass '
                                               "null_to_empty=True to store nulls as empty "
                                               "strings"),
    (nodes_with(name=["a", "\ud800"]), ValueError, 'node column "name" holds bytes that are not '
                                                   "UTF-8 in row 1"),
    (nodes_with(name=["a", WIDE]), ValueError, 'node column "name" holds a value of 256 bytes '
                                               "(UTF-8) in row 1, string values take at most 255 "
                                               "bytes"),
    (nodes_with(count=np.array([0, 2**53 + 1])), ValueError,
     'node column "count" holds 9007199254740993 in row 1, which float64 cannot hold exactly'),
    (nodes_with(when=np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[D]")), TypeError,
     'node column "when" has type datetime64[D]; a network file holds numeric and string fields '
     "only"),
    (nodes_with(mixed=["a", 1]), TypeError, 'node column "mixed" has type a mix of str and '
                                            "numbers; a network file holds numeric and string "
                                            "fields only"),
    (nodes_with(blob=[b"a", b"b"]), TypeError, 'node column "blob" has type Python objects such '
                                               "as bytes; a network file holds numeric and string "
                                               "fields only"),
    (nodes_with(xy=np.zeros((2, 2))), TypeError, 'node column "xy" has type a 2-dimensional '
                                                 "array; a network file holds numeric and string "
                                                 "fields only"),
    (nodes_with(**{"a=b": [1, 2]}), ValueError, 'node column "a=b": field names must not contain '
                                                '"=" or NUL'),
    (nodes_with(**{"": [1, 2]}), ValueError, 'node column "": field names must not be empty'),
    (nodes_with(x=[1, 2, 3]), ValueError, "the columns of nodes differ in length: [2, 3]"),
    (7, TypeError, "nodes must be a table: a pandas or polars DataFrame, a pyarrow Table, an "
                   "object with __arrow_c_stream__, a korvante Table or a mapping of column names "
                   "to arrays (got int)"),
    ({5: [1, 2]}, TypeError, "nodes has a column named 5; column names must be str"),
    (nodes_with(x="12"), TypeError, 'node column "x" has type str (not a column of values); a '
                                    "network file holds numeric and string fields only"),
])
def test_refused_node_tables(tmp_path, nodes, error, message):
    path = tmp_path / "out.net"
    with pytest.raises(error, match=exact(message)):
        korvante.write_network(path, nodes, LINKS)
    assert not path.exists()


def test_a_field_may_not_take_a_structural_name(tmp_path):
    path = tmp_path / "out.net"
    path.write_bytes(b"old")
    with pytest.raises(ValueError, match=exact('link column "A" has the name of a structural '
                                               "column of the table; rename it or leave it out")):
        korvante.write_network(path, nodes_with(), {"from": [1], "to": [2], "A": [3]},
                               a_node="from", b_node="to")
    assert path.read_bytes() == b"old"


def test_pandas_inputs():
    pd = pytest.importorskip("pandas")
    nodes = pd.DataFrame({"N": pd.array([1, 2, 3], dtype="Int64"),
                          "kind": pd.Categorical(["a", "b", "a"]),
                          "flag": [True, False, True],
                          "share": pd.array([0.5, None, 1.0], dtype="Float64"),
                          "small": np.array([1, 2, 3], dtype=np.int8)})
    network = korvante.Network(nodes, {"A": [1], "B": [3]}, null_to_nan=True)
    assert network.nodes["kind"].tolist() == ["a", "b", "a"]
    assert network.nodes["flag"].tolist() == [1.0, 0.0, 1.0]
    assert network.nodes["share"][[0, 2]].tolist() == [0.5, 1.0] and np.isnan(
        network.nodes["share"][1])
    assert network.nodes["small"].dtype == np.float64
    with pytest.raises(ValueError, match="nodes has the column 'x' twice"):
        korvante.Network(pd.DataFrame([[1, 2, 3]], columns=["N", "x", "x"]), {"A": [1], "B": [1]})
    with pytest.raises(TypeError, match=r"nodes has a column named 0; column names must be str"):
        korvante.Network(pd.DataFrame([[1, 2]]), {"A": [1], "B": [1]})


def test_arrow_layouts():
    pa = pytest.importorskip("pyarrow")
    names = pa.array(["Main", "Station Road", "", "Quay"])
    nodes = pa.table({
        "N": pa.chunked_array([pa.array([1, 2], pa.uint16()), pa.array([3, 4], pa.uint16())]),
        "utf8": names,
        "view": pa.array(names.to_pylist(), pa.string_view()),
        "dict": names.dictionary_encode(),
        "sliced": pa.array(["x", "a", "b", "c", "d"]).slice(1),
        "half": pa.array(np.array([1.5, 2, 3, 4], np.float16)),
        "flag": pa.array([True, False, True, True]),
        "big": pa.array([1, 2, 3, 2**53], pa.int64()),
    })
    network = korvante.Network(nodes, {"A": [1], "B": [4]})
    for name in ("utf8", "view", "dict"):
        assert network.nodes[name].tolist() == ["Main", "Station Road", "", "Quay"]
    assert network.nodes["sliced"].tolist() == ["a", "b", "c", "d"]
    assert network.nodes["half"].tolist() == [1.5, 2, 3, 4]
    assert network.nodes["flag"].tolist() == [1, 0, 1, 1]
    assert network.nodes["big"][-1] == 2**53
    nulls = pa.table({"N": [1, 2], "x": pa.array([1, None], pa.int32())})
    with pytest.raises(ValueError, match='node column "x" has a null in row 1'):
        korvante.Network(nulls, LINKS)
    assert np.isnan(korvante.Network(nulls, LINKS, null_to_nan=True).nodes["x"][1])
    bad = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(
        np.array([0, 1, 2], np.int32)), pa.py_buffer(b"a\xff")])
    with pytest.raises(ValueError, match=exact('node column "s" holds bytes that are not UTF-8 in '
                                               "row 1")):
        korvante.Network(pa.table({"N": [1, 2], "s": bad}), LINKS)
    with pytest.raises(TypeError, match='node column "t" has type timestamp'):
        korvante.Network(pa.table({"N": [1], "t": pa.array([0], pa.timestamp("s"))}), LINKS)


def test_polars_layouts():
    pl = pytest.importorskip("polars")
    nodes = pl.DataFrame({"N": [3, 1], "name": ["b", "a"],
                          "kind": pl.Series(["u", "v"], dtype=pl.Categorical)})
    network = korvante.Network(nodes, pl.DataFrame({"A": [1], "B": [3]}))
    assert network.nodes["kind"].tolist() == ["u", "v"]
    assert network.nodes.fields == (Field("name", "string", 1), Field("kind", "string", 1))


def test_mapping_values_of_every_kind():
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    nodes = {"N": pa.array([1, 2]), "a": pd.Series([1.5, 2.5]), "b": pl.Series(["p", "q"]),
             "c": np.array(["u", "vw"]), "d": (True, False)}
    network = korvante.Network(nodes, LINKS)
    assert network.nodes.fields == (Field("a", "numeric"), Field("b", "string", 1),
                                    Field("c", "string", 2), Field("d", "numeric"))


def test_write_and_write_network(tmp_path):
    network = small_network()
    network.write(tmp_path / "a.net")
    nodes, links = small_nodes(), small_links()
    korvante.write_network(str(tmp_path / "b.net"), nodes, links, speed=SPEED,
                           capacity=CAPACITY, banner="NET test", run_id="R7", zones=3)
    assert (tmp_path / "a.net").read_bytes() == (tmp_path / "b.net").read_bytes() == network.to_bytes()
    # write_network reads the caller's arrays without copying them, and leaves them as they were.
    assert nodes["N"].flags.writeable and links["A"].flags.writeable
    assert links["length"].flags.writeable
    with pytest.raises(FileNotFoundError, match="No such file or directory: '.*missing/c.net'"):
        network.write(tmp_path / "missing" / "c.net")
    with pytest.raises(TypeError, match="bytes path"):
        network.write(b"c.net")


def test_replace():
    network = small_network()
    swapped = network.replace(links={"A": [5], "B": [1], "toll": [2.0]}, zones=9)
    assert swapped.links.column_names == ["A", "B", "toll"] and swapped.zones == 9
    assert swapped.nodes is network.nodes and swapped.run_id == network.run_id
    assert network.replace(speed=None).speed.sum() == 0
    assert network.replace(banner=None).banner == korvante.Network({"N": [1]}, {
        "A": [1], "B": [1]}).banner
    moved = network.replace(nodes={"N": [1, 2, 5], "east": [9.0, 8.0, 7.0]},
                            capacity=np.full((9, 99), 900.0), left_drive=True)
    back = korvante.read_network(moved.to_bytes())
    assert back.nodes.column_names == ["N", "east"] and back.nodes["east"].tolist() == [9, 8, 7]
    assert (back.capacity == 900.0).all() and moved.speed is network.speed
    assert back.left_drive and back.links.equals(network.links) and back.zones == 3
    # Header values not named are kept, left_drive too.
    assert moved.replace(zones=1).left_drive and not moved.replace(left_drive=False).left_drive
    with pytest.raises(TypeError, match="unexpected keyword argument 'node'"):
        network.replace(node=None)
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        network.replace(network.nodes)


def test_replace_declares_fields_that_a_polars_round_trip_lost():
    pl = pytest.importorskip("polars")
    network = small_network(link_fields=[korvante.Field("label", "string", 40)])
    frame = network.links.to_polars()  # polars keeps no Arrow field metadata
    assert network.replace(links=frame).links.fields[-1].max_size == 8
    kept = network.replace(links=frame, link_fields=network.links.fields)
    assert kept.links.fields == network.links.fields and kept.to_bytes() == network.to_bytes()
    resized = network.replace(link_fields=[korvante.Field("label", "string", 12)])
    assert resized.links.fields[-1].max_size == 12 and resized.nodes is network.nodes
    with pytest.raises(ValueError, match="max_size 5"):
        network.replace(link_fields=[korvante.Field("label", "string", 5)])


def test_keywords_are_spelled_out():
    import inspect

    options = inspect.signature(korvante.Network).parameters
    # write_network also takes the write's own compression and threads.
    for function, leave_out in ((korvante.write_network,
                                 {"path", "nodes", "links", "compression", "threads"}),
                                (korvante.Network.replace, {"self"})):
        parameters = inspect.signature(function).parameters
        assert not any(p.kind is p.VAR_KEYWORD for p in parameters.values())
        named = set(parameters) - leave_out
        assert named <= set(options) | {"nodes", "links"}
        assert all(parameters[n].kind is inspect.Parameter.KEYWORD_ONLY for n in named)


@pytest.mark.parametrize("tables", [pandas_tables, polars_tables, arrow_tables],
                         ids=lambda f: f.__name__)
def test_real_networks_round_trip_through_each_library(networks_dir, tables):
    for name in REAL_NETWORKS:
        data = real_bytes(networks_dir, name)
        network = korvante.read_network(data)
        nodes, links, options = tables(network)
        rebuilt = korvante.Network(nodes, links, **header_of(network), **options)
        assert rebuilt.to_bytes() == data, name
