"""NetworkInfoResult: the header part of a file, read without its data records."""

import numpy as np
import pytest

import _korvante as k
from netimage import NetworkImage, exact

Info = k.NetworkInfoResult


@pytest.fixture(params=["path", "bytes"])
def open_info(request, tmp_path):
    """Opens an image's bytes through one of the two constructors."""
    def opener(data):
        if request.param == "bytes":
            return Info.from_bytes(data)
        path = tmp_path / "info.net"
        path.write_bytes(data)
        return Info.open(path)
    return opener


def test_header_values_and_schemas(open_info, image):
    info = open_info(image.bytes())
    assert (info.banner, info.run_id, info.zones, info.left_drive) == (
        "NET test network", "R7", 3, True)
    assert (info.node_row_count, info.link_row_count) == (3, 3)
    assert repr(info) == (
        "NetworkInfoResult(node_row_count=3, link_row_count=3, node_fields=3, link_fields=2)")
    assert [repr(f) for f in info.node_schema().fields()] == [
        'FieldDef(name="x", field_type="numeric")',
        'FieldDef(name="y", field_type="numeric")',
        'FieldDef(name="name", field_type="string", max_size=12)',
    ]
    assert info.link_schema().field_names() == ["length", "label"]
    assert info.node_schema() is not info.node_schema()
    for name in ["banner", "zones", "node_row_count"]:
        with pytest.raises(AttributeError):
            setattr(info, name, 1)


def test_lookup_tables_made_once(open_info, image):
    info = open_info(image.bytes())
    speed = info.speed_table()
    assert speed is info.speed_table()
    assert speed.dtype == np.float64 and speed.shape == (9, 99)
    assert speed.flags.c_contiguous and speed.flags.writeable
    assert speed.ravel().tolist() == image.speed
    assert info.capacity_table().ravel().tolist() == image.capacity
    assert speed[1, 0] == image.speed[99]
    speed[0, 0] = 42.0
    assert info.speed_table()[0, 0] == 42.0
    assert info.capacity_table() is not speed


def test_row_counts_are_the_announced_ones(open_info, image):
    image.node_recs = 1000
    image.link_count = 4294967295
    info = open_info(image.bytes())
    assert (info.node_row_count, info.link_row_count) == (1000, 4294967295)


def test_data_records_are_never_read(open_info, image):
    records = image.records()
    assert open_info(b"".join(records[:7])).node_row_count == 3
    assert open_info(b"".join(records[:7]) + b"\xff" * 50).link_row_count == 3


def test_file_ending_after_cap_fails(open_info, image):
    data = b"".join(image.records()[:5])
    with pytest.raises(k.KorvanteParseError, match=exact(
            f"at byte offset {len(data)}: unexpected end of file")) as info:
        open_info(data)
    assert (info.value.kind, info.value.offset) == ("unexpected_eof", len(data))


def test_empty_network():
    image = NetworkImage()
    image.nodes, image.links, image.node_fields, image.link_fields = [], [], [], []
    info = Info.from_bytes(image.bytes())
    assert repr(info) == (
        "NetworkInfoResult(node_row_count=0, link_row_count=0, node_fields=0, link_fields=0)")
    assert info.node_schema().fields() == []


def test_bytes_argument(image):
    class Subclass(bytes):
        pass

    assert Info.from_bytes(Subclass(image.bytes())).zones == 3
    for value, name in [(bytearray(image.bytes()), "bytearray"),
                        (memoryview(image.bytes()), "memoryview"), ("NET", "str")]:
        with pytest.raises(TypeError, match=exact(
                f"argument 'bytes': '{name}' object is not an instance of 'bytes'")):
            Info.from_bytes(value)


def test_io_errors(tmp_path):
    with pytest.raises(k.KorvanteIoError, match=exact(
            "I/O error: No such file or directory (os error 2)")) as missing:
        Info.open(str(tmp_path / "missing.net"))
    assert (missing.value.kind, missing.value.offset) == ("io", None)
    with pytest.raises(k.KorvanteIoError, match=exact(
            "at byte offset 0: I/O error: Is a directory (os error 21)")) as directory:
        Info.open(tmp_path)
    assert (directory.value.kind, directory.value.offset) == ("io", 0)
