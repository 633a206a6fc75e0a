"""Reading: read_info, read_network (whole and selective), sources, and exact write-back."""

import os

import numpy as np
import pytest

import _korvante
import korvante
from pkgdata import REAL_NETWORKS, NetworkImage, city_bytes, exact, real_bytes

Core = _korvante._NetworkCore


@pytest.fixture
def image_bytes():
    return NetworkImage().bytes()


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


SOURCES = {
    "str": lambda path, data: str(path),
    "pathlib": lambda path, data: path,
    "PathLike": lambda path, data: FsPath(str(path)),
    "bytes": lambda path, data: data,
    "bytearray": lambda path, data: bytearray(data),
    "memoryview": lambda path, data: memoryview(data),
    "uint8 array": lambda path, data: np.frombuffer(data, dtype=np.uint8),
}


@pytest.fixture(params=SOURCES.values(), ids=SOURCES.keys())
def source_of(request, tmp_path):
    def make(data):
        path = tmp_path / "net.net"
        path.write_bytes(data)
        return request.param(path, data)
    return make


def test_read_info(source_of, image_bytes):
    info = korvante.read_info(source_of(image_bytes))
    engine = _korvante.NetworkInfoResult.from_bytes(image_bytes)
    assert (info.banner, info.run_id, info.zones, info.left_drive) == (
        "NET test network", "R7", 3, True)
    assert (info.node_count, info.link_count) == (3, 3)
    assert info.node_fields == (korvante.Field("x", "numeric"), korvante.Field("y", "numeric"),
                                korvante.Field("name", "string", 12))
    assert info.link_fields == (korvante.Field("length", "numeric"),
                                korvante.Field("label", "string", 20))
    assert np.array_equal(info.speed, engine.speed_table())
    assert np.array_equal(info.capacity, engine.capacity_table())
    assert info.speed.shape == (9, 99) and not info.speed.flags.writeable
    assert info == korvante.read_info(image_bytes)
    assert "node_fields=['x', 'y', 'name']" in repr(info)


def test_read_info_tells_headers_apart(image_bytes):
    info = korvante.read_info(image_bytes)
    assert info != "NET test network" and info != vars(info)
    for change in (lambda image: setattr(image, "banner", "NET other"),
                   lambda image: setattr(image, "run_id", "R8"),
                   lambda image: setattr(image, "zones", 4),
                   lambda image: setattr(image, "left_drive", False),
                   lambda image: image.nodes.pop(),
                   lambda image: image.links.pop(),
                   lambda image: setattr(image, "link_fields", [("length", "numeric", None),
                                                                ("label", "string", 21)]),
                   lambda image: image.speed.__setitem__(890, 0.5),
                   lambda image: image.capacity.__setitem__(0, 1.0)):
        image = NetworkImage()
        change(image)
        assert korvante.read_info(image.bytes()) != info


# Reading one table straight into each library: what each gives, as plain lists.
OUTPUTS = {
    "numpy": (None, lambda result: {name: list(a.tolist()) for name, a in result.items()}),
    "pandas": ("pandas", lambda frame: {name: frame[name].tolist() for name in frame.columns}),
    "polars": ("polars", lambda frame: frame.to_dict(as_series=False)),
    "arrow": ("pyarrow", lambda table: table.to_pydict()),
}


@pytest.mark.parametrize("output", OUTPUTS)
def test_read_nodes_and_links_into_each_library(image_bytes, output):
    module, as_lists = OUTPUTS[output]
    if module is not None:
        pytest.importorskip(module)
    nodes = korvante.read_nodes(image_bytes, ["name", "x"], output=output)
    links = korvante.read_links(image_bytes, output=output)
    assert as_lists(nodes) == {"N": [1, 2, 5], "x": [1.5, 0.0, 3.25],
                               "name": ["alpha", "", "gamma"]}
    assert as_lists(links) == {"A": [1, 2, 5], "B": [2, 5, 1], "length": [10.0, 0.0, 2.5],
                               "label": ["main", "", "back"]}


def test_read_nodes_and_links_refuse_an_unknown_output(image_bytes):
    message = ("output must be one of 'pandas', 'table', 'polars', 'arrow', 'numpy' (got "
               "'excel')")
    for read in (korvante.read_nodes, korvante.read_links):
        with pytest.raises(ValueError, match=exact(message)):
            read(image_bytes, output="excel")


def test_read_info_does_not_read_the_data_records(image_bytes):
    records = NetworkImage().records()
    damaged = b"".join(records[:7]) + b"\x09\x00\x00\x00NOD"  # NOD cut short, LNK missing
    assert korvante.read_info(damaged) == korvante.read_info(image_bytes)
    with pytest.raises(korvante.KorvanteParseError):
        korvante.read_network(damaged)


def test_read_network_matches_the_engine(source_of, image_bytes):
    network = korvante.read_network(source_of(image_bytes))
    core = Core.from_bytes(image_bytes)
    assert network.nodes.column_names == ["N", "x", "y", "name"]
    assert network.links.column_names == ["A", "B", "length", "label"]
    assert np.array_equal(network.nodes["N"], core.node_ids())
    assert network.nodes["N"].dtype == np.int32
    assert np.array_equal(network.nodes["y"], core.node_numeric_column("y"))
    assert network.nodes["name"].tolist() == ["alpha", "", "gamma"]  # trailing blanks dropped
    assert network.links["label"].tolist() == core.link_string_column("label")
    assert (network.banner, network.run_id, network.zones, network.left_drive) == (
        core.banner, core.run_id, core.zones, core.left_drive)
    assert np.array_equal(network.speed, core.speed_table())


@pytest.mark.parametrize("node_columns, link_columns, nodes, links", [
    ([], [], ["N"], ["A", "B"]),
    (["name"], ["label", "length"], ["N", "name"], ["A", "B", "length", "label"]),
    (["N", "y"], ("A", "B"), ["N", "y"], ["A", "B"]),  # structural names are always read
    (None, [], ["N", "x", "y", "name"], ["A", "B"]),
])
def test_selective_read(image_bytes, node_columns, link_columns, nodes, links):
    network = korvante.read_network(image_bytes, node_columns=node_columns,
                                    link_columns=link_columns)
    assert network.nodes.column_names == nodes
    assert network.links.column_names == links
    assert len(network.links) == 3


def test_selective_read_errors(image_bytes):
    with pytest.raises(korvante.KorvanteValidationError, match='"speed" not found') as caught:
        korvante.read_network(image_bytes, link_columns=["speed"])
    assert (caught.value.kind, caught.value.offset) == ("field_not_found", None)
    with pytest.raises(TypeError, match="node_columns must be a list of field names"):
        korvante.read_network(image_bytes, node_columns="x")


@pytest.mark.parametrize("source, message", [
    (5, "source must be a path (str or os.PathLike), a bytes-like object holding a network "
        "file or a binary file object, not int"),
    (FsPath(b"x.net"), "source must be a str path or an os.PathLike giving one, not a bytes path"),
    (None, "source must be a path (str or os.PathLike), a bytes-like object holding a network "
           "file or a binary file object, not NoneType"),
])
def test_source_types(source, message):
    for read in (korvante.read_info, korvante.read_network):
        with pytest.raises(TypeError, match=exact(message)):
            read(source)


def test_file_errors_are_the_engine_errors(tmp_path, image_bytes):
    assert korvante.KorvanteError is _korvante.KorvanteError
    assert korvante.KorvanteIoError is _korvante.KorvanteIoError
    for broken in (image_bytes[:-3], image_bytes[:40], b"\x08\0\0\0XYZ\0"):
        with pytest.raises(korvante.KorvanteError) as ours:
            korvante.read_network(broken)
        with pytest.raises(_korvante.KorvanteError) as engine:
            Core.from_bytes(broken)
        assert type(ours.value) is type(engine.value)
        assert (str(ours.value), ours.value.kind, ours.value.offset) == (
            str(engine.value), engine.value.kind, engine.value.offset)
    with pytest.raises(korvante.KorvanteIoError, match=r"\(os error 2\)$") as missing:
        korvante.read_info(tmp_path / "missing.net")
    assert (missing.value.kind, missing.value.offset) == ("io", None)
    with pytest.raises(korvante.KorvanteIoError, match="NUL byte"):
        korvante.read_network(str(tmp_path / "a\0b"))


@pytest.mark.parametrize("fields, message", [
    ([("x", "numeric", None), ("x", "string", 4)],
     'the node table\'s field "x" is declared twice; korvante tables need unique column names'),
    ([("N", "numeric", None)],
     'the node table\'s field "N" has the name of a structural column; leave it out with '
     "node_columns="),
])
def test_files_with_names_a_table_cannot_hold(fields, message):
    image = NetworkImage()
    image.node_fields = fields
    image.nodes = [(1, [1.5, "a"][: len(fields)]), (2, [2.5, "b"][: len(fields)])]
    data = image.bytes()
    with pytest.raises(ValueError, match=exact(message)):
        korvante.read_network(data)
    # The header is still readable, and the clashing field can be left out.
    assert [f.name for f in korvante.read_info(data).node_fields] == [f[0] for f in fields]
    assert korvante.read_network(data, node_columns=[]).nodes.column_names == ["N"]


def engine_write(data, path):
    Core.from_bytes(data).write(path)
    return path.read_bytes()


def written_by_package(data, path):
    korvante.read_network(data).write(path)
    return path.read_bytes()


@pytest.mark.parametrize("run_id", ["R7", "", "ID=ID=ID=ID=R7"])
def test_write_back_is_the_engine_write(tmp_path, run_id):
    image = NetworkImage()
    image.run_id = run_id  # "ID=" prefixes the reader drops once per normalisation
    data = image.bytes()
    assert written_by_package(data, tmp_path / "a.net") == engine_write(data, tmp_path / "b.net")
    assert korvante.read_network(data).to_bytes() == Core.from_bytes(data).to_bytes()


def test_write_back_of_generated_and_real_networks(tmp_path, networks_dir):
    sources = [city_bytes(3000, seed=s) for s in (1, 2)]
    sources += [real_bytes(networks_dir, name) for name in REAL_NETWORKS]
    for data in sources:
        assert written_by_package(data, tmp_path / "a.net") == engine_write(data, tmp_path / "b.net")


def test_a_network_owns_its_memory(tmp_path, image_bytes):
    # The columns of a network are its own: its source can change or go.
    data = bytearray(image_bytes)
    network = korvante.read_network(data)
    data[:] = bytes(len(data))
    del data
    assert network.links["label"].tolist() == ["main", "", "back"]
    path = tmp_path / "n.net"
    path.write_bytes(image_bytes)
    network = korvante.read_network(path)
    os.remove(path)
    assert network.nodes["x"].tolist() == [1.5, 0.0, 3.25]


READERS = {
    "read_links": lambda source, **options: korvante.read_links(source, **options),
    "read_nodes": lambda source, **options: korvante.read_nodes(source, **options),
    "read_links_many": lambda source, **options: korvante.read_links_many({"a": source}, **options),
    "read_nodes_many": lambda source, **options: korvante.read_nodes_many({"a": source}, **options),
}


@pytest.mark.parametrize("reader", READERS)
def test_every_table_reader_takes_the_same_outputs(image_bytes, reader):
    read = READERS[reader]
    assert isinstance(read(image_bytes, output="table"), korvante.Table)
    assert isinstance(read(image_bytes, output="numpy"), dict)
    with pytest.raises(ValueError, match="output must be one of 'pandas', 'table', 'polars', "
                       "'arrow', 'numpy' \\(got 'excel'\\)"):
        read(image_bytes, output="excel")
    pd = pytest.importorskip("pandas")
    assert isinstance(read(image_bytes), pd.DataFrame)  # the one default
