"""What a table promises: rows picked only as asked, memory the caller cannot change afterwards,
arrays nobody can write, and frames a user can edit without touching the table."""

import csv

import numpy as np
import pytest

import korvante
from korvante._tables.strings import StringColumn
from korvante._tables.table import read_only
from pkgdata import NetworkImage, small_network

try:
    import pyarrow
except ImportError:  # the base install
    pyarrow = None


@pytest.fixture
def links():
    return korvante.read_network(NetworkImage().bytes()).links  # labels "main", "", "back"


# ---- rows by mask and by position ----------------------------------------------------------------

def mask_of(kind, values):
    """The same booleans as each library holds them."""
    if kind == "list":
        return list(values)
    if kind == "numpy":
        return np.array(values)
    if kind == "pandas":
        return pytest.importorskip("pandas").Series(values, index=[7, 3, 5][:len(values)])
    if kind == "pandas-nullable":
        return pytest.importorskip("pandas").array(values, dtype="boolean")
    if kind == "polars":
        return pytest.importorskip("polars").Series(values)
    return pytest.importorskip("pyarrow").array(values)


@pytest.mark.parametrize("kind", ["list", "numpy", "pandas", "pandas-nullable", "polars", "pyarrow"])
def test_filter_takes_a_mask_of_any_library(links, kind):
    kept = links.filter(mask_of(kind, [True, False, True]))
    assert kept["label"].tolist() == ["main", "back"] and kept["B"].tolist() == [2, 1]


@pytest.mark.parametrize("kind", ["list", "pandas-nullable", "polars", "pyarrow"])
def test_filter_refuses_a_null_in_the_mask(links, kind):
    with pytest.raises(ValueError, match="mask holds .* in row 1; a mask holds True or False"):
        links.filter(mask_of(kind, [True, None, False]))


@pytest.mark.parametrize("mask, error, message", [
    ([True, False], ValueError, "mask has 2 values but the table has 3 rows"),
    ([1, 0, 1], TypeError, r"mask must hold booleans \(got int64\)"),
    ([[True, False, True]], ValueError, "one-dimensional"),
    (["yes", "no", "yes"], TypeError, "mask must hold booleans"),
])
def test_filter_refuses_what_is_no_mask(links, mask, error, message):
    with pytest.raises(error, match=message):
        links.filter(mask)


@pytest.mark.parametrize("rows, expected", [
    ([2, 0, 2], ["back", "main", "back"]),
    ([-1, -3], ["back", "main"]),  # from the end, as NumPy counts
    (np.array([1], dtype=np.uint64), [""]),
    ([], []),
    (np.zeros(0, dtype=bool), []),
])
def test_take_positions(links, rows, expected):
    assert links.take(rows)["label"].tolist() == expected


@pytest.mark.parametrize("rows, error, message", [
    ([True, False, True], TypeError, r"not a boolean mask; use filter\(mask\)"),
    (np.array([1.7]), TypeError, r"must be integers \(got float64\)"),
    ([0, 1.0], TypeError, "must be integers"),
    (["1"], TypeError, "must be integers"),
    ([0, 3], IndexError, r"row position 3 \(at 1\) is out of range for a table of 3 rows"),
    ([-4], IndexError, "row position -4"),
    (np.array([2**63], dtype=np.uint64), IndexError, "out of range"),
    ([[0, 1]], ValueError, "one-dimensional"),
])
def test_take_refuses_what_is_no_position(links, rows, error, message):
    with pytest.raises(error, match=message):
        links.take(rows)


def test_sydney_links_by_a_mask(networks_dir, real_network):
    with open(networks_dir / "Sydney" / "links.csv", newline="") as file:
        expected = sum(float(row["lanes"]) > 1 for row in csv.DictReader(file))
    links = real_network("Sydney").links
    kept = links.filter(links["lanes"] > 1)
    assert len(kept) == expected < len(links)
    assert (kept["lanes"] > 1).all()
    with pytest.raises(TypeError, match="boolean mask"):
        links.take(links["lanes"] > 1)


# ---- a network owns its data ---------------------------------------------------------------------

def caller_tables():
    """Writable arrays of the caller's, and a function that overwrites every one of them."""
    nodes = {"N": np.array([1, 2, 3], dtype=np.int32), "x": np.array([0.0, 1.0, 2.0])}
    links = {"A": np.array([1, 2], dtype=np.int64), "B": np.array([2, 3], dtype=np.int32),
             "lanes": np.array([1.0, 2.0]), "count": np.array([4, 5], dtype=np.int64)}

    def overwrite():
        for table in (nodes, links):
            for name, values in table.items():
                values[:] = 3 if name in ("N", "A", "B") else 99
    return nodes, links, overwrite


def frames(kind, nodes, links):
    if kind == "dict":
        return nodes, links
    if kind == "read-only views":
        return tuple({n: read_only(v) for n, v in table.items()} for table in (nodes, links))
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(nodes, copy=False), pd.DataFrame(links, copy=False)


@pytest.mark.parametrize("kind", ["dict", "read-only views", "pandas"])
def test_editing_the_callers_arrays_leaves_the_network_unchanged(kind):
    nodes, links, overwrite = caller_tables()
    network = korvante.Network(*frames(kind, nodes, links))
    image, arrays = network.to_bytes(), network.links.to_numpy()
    before = {name: values.copy() for name, values in arrays.items()}
    arrow = pyarrow.table(network.links) if pyarrow else None  # shares the network's memory
    overwrite()
    assert network.to_bytes() == image
    assert all(np.array_equal(arrays[name], before[name]) for name in before)
    if arrow is not None:
        assert arrow.to_pydict() == {name: values.tolist() for name, values in before.items()}


def test_immutable_memory_is_kept_and_writable_memory_copied():
    from korvante._tables.table import immutable

    writable = np.arange(4.0)
    owned = np.arange(4.0)
    owned.flags.writeable = False  # its holder may set it writeable again
    frozen_bytes = np.frombuffer(np.arange(4.0).tobytes())
    cases = {
        "writable": (writable, False),
        "read-only view of a writable array": (read_only(writable), False),
        "read-only array owning its memory": (owned, False),
        "over a bytearray": (np.frombuffer(bytearray(32)), False),
        "over bytes": (frozen_bytes, True),
        "view of one over bytes": (frozen_bytes[1:], True),
        "over a read-only view of a bytearray": (
            np.frombuffer(memoryview(bytearray(32)).toreadonly()), False),
    }
    assert {name: immutable(array) for name, (array, _) in cases.items()} == {
        name: expected for name, (_, expected) in cases.items()}
    network = korvante.Network({"N": [1, 2, 3, 4], "x": frozen_bytes, "y": writable}, {
        "A": [1], "B": [2]})
    assert np.shares_memory(network.nodes["x"], frozen_bytes)
    assert not np.shares_memory(network.nodes["y"], writable)


def test_arrow_memory_stays_zero_copy():
    pa = pytest.importorskip("pyarrow")
    lanes = pa.array(np.array([1.0, 2.0]))
    network = korvante.Network({"N": [1, 2]}, pa.table({"A": [1, 2], "B": [2, 1], "lanes": lanes}))
    assert np.shares_memory(network.links["lanes"], lanes.to_numpy())


def test_a_networks_own_tables_are_not_copied_again():
    network = small_network()
    again = korvante.Network(network.nodes, network.links)
    assert again.links["length"] is network.links["length"]
    assert again.nodes.column("name").data is network.nodes.column("name").data


# ---- every array of a table is read-only ---------------------------------------------------------

def reachable_arrays(table):
    """Every NumPy array a table's columns hold, with the arrays they view."""
    for name in table.column_names:
        column = table.column(name)
        parts = [column.offsets, column.data] if isinstance(column, StringColumn) else [column]
        for array in parts:
            while isinstance(array, np.ndarray):
                yield name, array
                array = array.base


def tables_of_each_origin(tmp_path):
    read = korvante.read_network(small_network().to_bytes())
    built = small_network()
    yield "read", read.links
    yield "built", built.nodes
    yield "sliced", read.links.slice(1)
    yield "taken", built.nodes.take([2, 0])
    yield "filtered", read.nodes.filter([True, False, True])
    yield "selected", built.links.select(["label", "A"])
    path = tmp_path / "one.net"
    built.write(path)
    yield "many files", korvante.read_links_many([path, path], output="table")


def test_every_array_reachable_from_a_table_is_read_only(tmp_path):
    for origin, table in tables_of_each_origin(tmp_path):
        writable = [name for name, array in reachable_arrays(table) if array.flags.writeable]
        assert writable == [], origin


def test_string_buffers_refuse_an_edit():
    column = small_network().links.column("label")
    with pytest.raises(ValueError, match="read-only"):
        column.offsets[1] = 10**9
    with pytest.raises(ValueError, match="read-only"):
        column.data[0] = 0


def test_lookup_tables_are_read_only():
    network = small_network()
    for table in (network.speed, network.capacity, korvante.read_info(network.to_bytes()).speed):
        assert not table.flags.writeable and (table.base is None or not table.base.flags.writeable)


# ---- frames a user edits -------------------------------------------------------------------------

def sydney_frame(real_network):
    links = real_network("Sydney").links.head(200)
    return links, links.to_pandas()


PANDAS_IDIOMS = [
    'df.loc[df.lanes > 1, "capacity"] = 5000.0',
    "df.iloc[0, 2] = 1.0",
    'df.loc[:99, "speed"] = df.loc[:99, "speed"] + 10',
    'df.at[5, "length"] = 0.5',
    'df["lanes"] *= 2',
    'df.loc[0, "A"] = 7',
    'df.iloc[:, 3:5] = 0.0',
    'df.update(df[["power"]] + 1)',
]


@pytest.mark.parametrize("idiom", PANDAS_IDIOMS)
def test_pandas_idioms_edit_the_frame_and_leave_the_table(real_network, idiom):
    pytest.importorskip("pandas")
    links, frame = sydney_frame(real_network)
    before = {name: links[name].copy() for name in links.column_names}
    original = frame.copy()
    exec(idiom, {"df": frame})
    assert not frame.equals(original)
    assert all(np.array_equal(links[name], before[name]) for name in before)


def test_pandas_edits_follow_the_idiom(real_network):
    pytest.importorskip("pandas")
    links, frame = sydney_frame(real_network)
    frame.loc[frame.lanes > 1, "capacity"] = 5000.0
    frame.loc[:99, "speed"] = frame.loc[:99, "speed"] + 10
    lanes, capacity, speed = links["lanes"], links["capacity"], links["speed"]
    assert np.array_equal(frame["capacity"], np.where(lanes > 1, 5000.0, capacity))
    assert np.array_equal(frame["speed"], np.concatenate([speed[:100] + 10, speed[100:]]))


def test_pandas_string_columns_edit_too():
    pytest.importorskip("pandas")
    links = small_network().links
    frame = links.to_pandas()
    frame.loc[0, "label"] = "new"
    frame["label"] = frame["label"].str.upper()
    assert frame["label"].tolist() == ["NEW", 'SAY "HI"', "X\nY"]
    assert links["label"].tolist() == ["a,b", 'say "hi"', "x\ny"]


def test_polars_frames_change_by_new_frames():
    pl = pytest.importorskip("polars")
    links = small_network().links
    frame = links.to_polars()
    changed = frame.with_columns(pl.col("length") * 2, pl.lit(1.0).alias("new"))
    changed[0, "length"] = 5.0
    assert changed["length"].to_list()[:2] == [5.0, 5.0]
    assert links["length"].tolist()[:2] == [10.0, 2.5]
    assert frame["length"].to_list()[:2] == [10.0, 2.5]


def test_numpy_arrays_are_read_only_views():
    links = small_network().links
    arrays = links.to_numpy()
    assert not arrays["length"].flags.writeable
    assert np.shares_memory(arrays["length"], links["length"])
    editable = arrays["length"].copy()
    editable[0] = 1.0
    assert links["length"][0] == 10.0
