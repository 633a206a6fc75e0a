"""Table: its columns, new tables from it, and its conversions, with the memory they share."""

import gc

import numpy as np
import pytest

import korvante
from korvante._tables.strings import StringColumn
from pkgdata import NetworkImage, city_bytes, exact


@pytest.fixture
def network():
    return korvante.read_network(NetworkImage().bytes())


@pytest.fixture
def links(network):
    return network.links


def address(array):
    return array.__array_interface__["data"][0]


def test_shape_and_schema(network):
    nodes = network.nodes
    assert (len(nodes), nodes.num_rows) == (3, 3)
    assert nodes.column_names == list(nodes) == ["N", "x", "y", "name"]
    assert nodes.fields == (korvante.Field("x", "numeric"), korvante.Field("y", "numeric"),
                            korvante.Field("name", "string", 12))
    assert "x" in nodes and "z" not in nodes
    with pytest.raises(KeyError, match="no column 'z'; the columns are 'N', 'x', 'y', 'name'"):
        nodes["z"]


def test_columns_are_read_only_arrays(network):
    nodes = network.nodes
    assert nodes["N"].dtype == np.int32 and nodes["x"].dtype == np.float64
    assert nodes["name"].dtype == object and nodes["name"].tolist() == ["alpha", "", "gamma"]
    with pytest.raises(ValueError, match="read-only"):
        nodes["x"][0] = 5.0
    assert nodes["x"] is nodes.column("x")  # no copy on the way out
    arrays = nodes.to_numpy()
    assert list(arrays) == nodes.column_names
    assert np.shares_memory(arrays["y"], nodes.column("y"))


def test_new_tables_share_or_gather_rows(links):
    tail = links.slice(1)
    assert len(tail) == 2 and tail["label"].tolist() == ["", "back"]
    assert np.shares_memory(tail["length"], links.column("length"))
    assert isinstance(tail.column("label"), StringColumn)
    assert tail.column("label").data is links.column("label").data  # a slice copies no byte
    assert links.head(1)["A"].tolist() == [1]
    assert links.slice(5).column_names == links.column_names and len(links.slice(5)) == 0
    picked = links.take([2, 0, 2])
    assert picked["label"].tolist() == ["back", "main", "back"]
    assert picked["B"].tolist() == [1, 2, 1]
    chosen = links.select(["label", "A"])
    assert chosen.column_names == ["label", "A"] and chosen.fields == (
        korvante.Field("label", "string", 20),)
    with pytest.raises(TypeError, match="select"):
        links.select("A")
    assert links.equals(links.take([0, 1, 2])) and not links.equals(picked)
    assert links.slice(1, 1).equals(links.take([1]))


def test_text_and_html(network):
    text = repr(network.nodes).splitlines()
    assert text[0] == "korvante.Table: 3 rows, 4 columns"
    assert text[1].split() == ["N", "x", "y", "name"]
    assert text[2].split() == ["int32", "float64", "float64", "str[12]"]
    assert text[3].split() == ["1", "1.5", "-2.0", "alpha"]
    html = network.nodes._repr_html_()
    assert "<th>name<br><small>str[12]</small></th>" in html and "<td>gamma</td>" in html
    big = korvante.read_network(city_bytes(3000)).links
    assert "…" in repr(big).splitlines()[8]  # first and last rows, the rest left out
    network_text = repr(network)
    assert "nodes: 3 rows: N, x, y, name" in network_text and "banner: 'NET test network'" in network_text
    assert "<b>korvante.Network</b>" in network._repr_html_()



# Every control character a file's text may hold (C0, DEL, C1): ESC ] 0 ; ... BEL sets a
# terminal's title, ESC [ 2 J clears it, a line feed or a carriage return makes a line.
CONTROLS = "".join(map(chr, [*range(0x20), *range(0x7F, 0xA0)]))


def hostile_network():
    name = "x\x1b[2J\n"
    nodes = {"N": [1, 2], name: [0.0, 1.0]}
    links = {"A": [1], "B": [2], "street": ["\x1b]0;t\x07 M\r\nR\x9b\x7f"]}
    return korvante.Network(nodes, links, banner="NET \x1b[2J", run_id="R\rUN"), name


def test_text_views_escape_control_characters():
    """Each row one line, no control character but the lines' own ends, and every control
    character shown as repr writes it."""
    network, name = hostile_network()
    value = network.links["street"].tolist()[0]
    for text, rows in ((repr(network.links), 4), (str(network.nodes), 5), (repr(network), 7)):
        lines = text.split("\n")
        assert len(lines) == rows and not any(set(line) & set(CONTROLS) for line in lines), text
    assert repr(value)[1:-1] in repr(network.links)
    assert repr(name)[1:-1] in repr(network.nodes).splitlines()[1]
    assert all(repr(text)[1:-1] in repr(network) for text in (name, network.banner,
                                                              network.run_id))
    page = network.links._repr_html_() + network.nodes._repr_html_() + network._repr_html_()
    assert not set(page) & set(CONTROLS)
    assert all(repr(text)[1:-1] in page for text in (value, name, network.banner))


# ---- Arrow, polars, pandas, DuckDB --------------------------------------------------------------

def test_arrow_schema_and_values(links):
    pa = pytest.importorskip("pyarrow")
    table = pa.table(links)
    assert table.schema.types == [pa.int32(), pa.int32(), pa.float64(), pa.large_string()]
    assert table.schema.field("label").metadata == {b"korvante.max_size": b"20"}
    assert table.column("label").to_pylist() == ["main", "", "back"]
    assert pa.schema(links) == table.schema  # through __arrow_c_schema__
    assert links.to_arrow().equals(table)


def test_arrow_shares_every_buffer(links):
    pa = pytest.importorskip("pyarrow")
    table = links.to_arrow()
    for name in ("A", "length"):
        (buffer,) = [b for b in table.column(name).chunks[0].buffers() if b is not None]
        assert buffer.address == address(links.column(name))
    _, offsets, data = table.column("label").chunks[0].buffers()
    assert offsets.address == address(links.column("label").offsets)
    assert data.address == address(links.column("label").data)


def test_arrow_data_outlive_the_table(network):
    pa = pytest.importorskip("pyarrow")
    table = pa.table(network.links)
    del network
    gc.collect()
    assert table.column("label").to_pylist() == ["main", "", "back"]
    assert table.column("length").to_pylist() == [10.0, 0.0, 2.5]


def test_polars_shares_numbers(links):
    pl = pytest.importorskip("polars")
    frame = links.to_polars()
    assert frame.schema == {"A": pl.Int32, "B": pl.Int32, "length": pl.Float64, "label": pl.String}
    assert np.shares_memory(frame["length"].to_numpy(), links.column("length"))
    assert np.shares_memory(frame["B"].to_numpy(), links.column("B"))
    assert frame["label"].to_list() == ["main", "", "back"]


def test_polars_strings_outlive_the_table():
    pl = pytest.importorskip("polars")
    values = ["", "twelve bytes", "thirteen byte", "é" * 7, "x" * 255]
    network = korvante.Network({"N": [1]}, {"A": [1] * 5, "B": [1] * 5, "s": values})
    frame = network.links.slice(1).to_polars()
    del network
    gc.collect()
    assert frame["s"].to_list() == values[1:]
    assert frame.schema["s"] == pl.String


def test_string_views_refuse_offsets_beyond_the_bytes():
    from korvante import _native

    offsets = np.array([0, 3, 20], dtype=np.int64)  # the second value runs past the bytes
    data = np.frombuffer(b"abcdefgh", dtype=np.uint8)
    with pytest.raises(ValueError, match="offsets out of order or beyond its bytes"):
        _native.arrow_stream(["s"], [(offsets, data)], [None], 2)


def test_pandas_owns_its_numbers_and_keeps_sizes(links):
    pytest.importorskip("pyarrow")
    pytest.importorskip("pandas")
    frame = links.to_pandas()
    assert list(frame.columns) == links.column_names
    assert frame.dtypes.astype(str).tolist()[:3] == ["int32", "int32", "float64"]
    assert not np.shares_memory(frame["length"].to_numpy(), links.column("length"))
    # pandas' string dtype backed by Arrow, NaN for missing: "str" on pandas 3, its former name
    # "string[pyarrow_numpy]" on pandas 2.
    dtype = frame["label"].dtype
    assert dtype.storage in ("pyarrow", "pyarrow_numpy") and dtype.na_value is np.nan
    assert frame["label"].tolist() == ["main", "", "back"]
    assert frame.attrs == {"korvante.max_size": {"label": 20}}


@pytest.mark.parametrize("consumer", ["pyarrow", "polars", "duckdb", "pandas"])
def test_each_consumer_reads_a_table_again_and_again(links, consumer):
    def read():
        if consumer == "pyarrow":
            return pytest.importorskip("pyarrow").table(links).column("label").to_pylist()
        if consumer == "polars":
            return pytest.importorskip("polars").DataFrame(links)["label"].to_list()
        if consumer == "duckdb":
            duckdb = pytest.importorskip("duckdb")
            # DuckDB finds the table by its variable name.
            return [row[0] for row in duckdb.sql("select label from links order by A").fetchall()]
        pytest.importorskip("pyarrow")
        pd = pytest.importorskip("pandas")
        if not hasattr(pd.DataFrame, "from_arrow"):
            pytest.skip("pandas reads Arrow streams itself from pandas 3 on")
        return pd.DataFrame.from_arrow(links)["label"].tolist()

    assert read() == read() == read() == ["main", "", "back"]


def test_duckdb_queries_a_table(network):
    duckdb = pytest.importorskip("duckdb")
    links = network.links
    result = duckdb.sql("select count(*), sum(length), max(label) from links").fetchall()
    assert result == [(3, 12.5, "main")]


def test_empty_tables_convert(network):
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    empty = network.links.slice(3)
    assert pa.table(empty).num_rows == 0
    assert pl.DataFrame(empty).shape == (0, 4)
    assert {name: len(a) for name, a in empty.to_numpy().items()} == dict.fromkeys(
        empty.column_names, 0)


def test_table_cannot_be_made_directly():
    with pytest.raises(TypeError, match="korvante.Table cannot be created directly"):
        korvante.Table()
