"""Column accessors, and the constructors that keep only named fields."""

import numpy as np
import pytest

import _korvante as k
from netimage import NetworkImage, exact, record, schema_payload

Core = k._NetworkCore
CONSUMED = "_NetworkCore has already been consumed"
ACCESSORS = ["node_numeric_column", "node_string_column", "link_numeric_column",
             "link_string_column"]


@pytest.fixture
def core(sample_bytes):
    return Core.from_bytes(sample_bytes)


def test_numeric_columns(core):
    x = core.node_numeric_column("x")
    assert x.dtype == np.float64 and x.shape == (3,)
    assert x.flags.c_contiguous and x.flags.writeable
    assert x.tolist() == [1.5, 0.0, 3.25]
    assert core.node_numeric_column("y").tolist() == [-2.0, 0.0, 1e10]
    assert core.link_numeric_column("length").tolist() == [10.0, 0.0, 2.5]


def test_numeric_columns_are_private_copies(core):
    first, second = core.node_numeric_column("x"), core.node_numeric_column("x")
    assert first is not second and not np.shares_memory(first, second)
    first[:] = 7.0
    assert second.tolist() == [1.5, 0.0, 3.25]
    assert core.node_numeric_column("x").tolist() == [1.5, 0.0, 3.25]


def test_string_columns(core):
    # stored trailing blanks are gone
    assert core.node_string_column("name") == ["alpha", "", "gamma"]
    labels = core.link_string_column("label")
    assert labels == ["main", "", "back"]
    labels.append("extra")
    assert core.link_string_column("label") == ["main", "", "back"]


def test_text_is_decoded_as_utf8():
    image = NetworkImage()
    image.nodes = [(1, [0, 0, "ünï 東"]), (2, [0, 0, "  x"])]
    core = Core.from_bytes(image.bytes())
    assert core.node_string_column("name") == ["ünï 東", "  x"]


def test_empty_tables():
    image = NetworkImage()
    image.nodes, image.links = [], []
    core = Core.from_bytes(image.bytes())
    x = core.node_numeric_column("x")
    assert x.dtype == np.float64 and x.shape == (0,)
    assert core.link_string_column("label") == []


@pytest.mark.parametrize("method, name, error, message", [
    ("node_numeric_column", "missing", "field_not_found", 'field "missing" not found in schema'),
    ("node_numeric_column", "N", "field_not_found", 'field "N" not found in schema'),
    ("node_numeric_column", "X", "field_not_found", 'field "X" not found in schema'),
    ("link_numeric_column", "A", "field_not_found", 'field "A" not found in schema'),
    ("link_string_column", "B", "field_not_found", 'field "B" not found in schema'),
    ("link_numeric_column", "x", "field_not_found", 'field "x" not found in schema'),
    ("node_numeric_column", "name", "field_type_mismatch",
     'field "name" type mismatch: expected numeric, got string'),
    ("node_string_column", "x", "field_type_mismatch",
     'field "x" type mismatch: expected string, got numeric'),
    ("link_string_column", "length", "field_type_mismatch",
     'field "length" type mismatch: expected string, got numeric'),
])
def test_accessor_errors(core, method, name, error, message):
    with pytest.raises(k.KorvanteValidationError, match=exact(message)) as info:
        getattr(core, method)(name)
    assert (info.value.kind, info.value.offset) == (error, None)


@pytest.mark.parametrize("method", ACCESSORS)
def test_accessor_argument_errors_come_before_the_consumed_check(core, method):
    core.take_snapshot()
    with pytest.raises(TypeError, match=exact(
            "argument 'name': 'int' object is not an instance of 'str'")):
        getattr(core, method)(5)
    with pytest.raises(TypeError, match=exact(
            f"_NetworkCore.{method}() got some positional-only arguments passed as keyword "
            "arguments: 'name'")):
        getattr(core, method)(name="x")
    with pytest.raises(TypeError, match=exact(
            f"_NetworkCore.{method}() takes 1 positional arguments but 2 were given")):
        getattr(core, method)("x", "y")
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        getattr(core, method)("x")


# ---- open_fields and from_bytes_fields --------------------------------------------------


@pytest.fixture(params=["path", "bytes"])
def read_fields(request, tmp_path):
    def reader(data, node_fields, link_fields):
        if request.param == "bytes":
            return Core.from_bytes_fields(data, node_fields, link_fields)
        path = tmp_path / "fields.net"
        path.write_bytes(data)
        return Core.open_fields(path, node_fields, link_fields)
    return reader


def test_selected_fields_in_schema_order(read_fields, sample_bytes):
    core = read_fields(sample_bytes, ["name", "x", "name"], ("label",))
    assert core.node_schema().field_names() == ["x", "name"]
    assert core.link_schema().field_names() == ["label"]
    assert core.node_numeric_column("x").tolist() == [1.5, 0.0, 3.25]
    assert core.node_string_column("name") == ["alpha", "", "gamma"]
    assert core.node_ids().tolist() == [1, 2, 5]
    assert core.link_b().tolist() == [2, 5, 1]
    assert (core.banner, core.zones, core.node_row_count, core.link_row_count) == (
        "NET test network", 3, 3, 3)
    with pytest.raises(k.KorvanteValidationError, match=exact(
            'field "y" not found in schema')):
        core.node_numeric_column("y")
    written = Core.from_bytes(core.to_bytes())
    assert written.node_schema().field_names() == ["x", "name"]
    assert written.link_schema().field_names() == ["label"]


def test_no_fields_selected(read_fields, sample_bytes, image):
    core = read_fields(sample_bytes, [], [])
    assert core.node_schema().field_count == core.link_schema().field_count == 0
    assert core.link_a().tolist() == [1, 2, 5]
    assert core.speed_table().ravel().tolist() == image.speed
    assert repr(core) == "_NetworkCore(node_row_count=3, link_row_count=3)"


@pytest.mark.parametrize("node_fields, link_fields, missing", [
    (["x", "nope"], ["gone"], "nope"),
    (["x"], ["gone"], "gone"),
    (["label"], [], "label"),
    (["N"], [], "N"),
    ([], ["A"], "A"),
])
def test_missing_selected_fields(read_fields, image, node_fields, link_fields, missing):
    records = image.records()
    records[7] = records[7][:9]  # a damaged NOD record is never reached
    with pytest.raises(k.KorvanteValidationError, match=exact(
            f'field "{missing}" not found in schema')) as info:
        read_fields(b"".join(records), node_fields, link_fields)
    assert (info.value.kind, info.value.offset) == ("field_not_found", None)


class Names:
    """A sequence that is neither list nor tuple."""

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index >= 1:
            raise IndexError(index)
        return "x"


def test_name_sequences(sample_bytes):
    assert Core.from_bytes_fields(sample_bytes, Names(), []).node_schema().field_names() == ["x"]


@pytest.mark.parametrize("node_fields, link_fields, message", [
    ("x", [], "argument 'node_fields': a str is not accepted as a sequence of names"),
    ([], "label", "argument 'link_fields': a str is not accepted as a sequence of names"),
    (None, [], "argument 'node_fields': 'None' is not an instance of 'Sequence'"),
    ([], 5, "argument 'link_fields': 'int' object is not an instance of 'Sequence'"),
    ((n for n in ["x"]), [], "argument 'node_fields': 'generator' object is not an instance of "
     "'Sequence'"),
    (["x", 1], [], "argument 'node_fields': 'int' object is not an instance of 'str'"),
    ([], [b"label"], "argument 'link_fields': 'bytes' object is not an instance of 'str'"),
])
def test_name_sequence_refused(sample_bytes, node_fields, link_fields, message):
    with pytest.raises(TypeError, match=exact(message)):
        Core.from_bytes_fields(sample_bytes, node_fields, link_fields)


def test_selective_argument_order(tmp_path):
    # the first argument is converted before the two name lists
    with pytest.raises(TypeError, match=exact(
            "argument 'bytes': 'bytearray' object is not an instance of 'bytes'")):
        Core.from_bytes_fields(bytearray(b"x"), "x", "y")
    with pytest.raises(TypeError, match=exact(
            "argument 'path': 'bytes' object is not an instance of 'str'")):
        Core.open_fields(b"x", "x", "y")
    with pytest.raises(k.KorvanteIoError, match=exact(
            "I/O error: No such file or directory (os error 2)")) as info:
        Core.open_fields(tmp_path / "missing.net", [], [])
    assert (info.value.kind, info.value.offset) == ("io", None)


def test_selective_read_steps_over_unchecked_values(read_fields):
    # a string stored in the numeric field y is only found when y is read
    image = NetworkImage()
    image.nodes = [(1, [1.5, "not a number", "a"])]
    image.node_fields = [("x", "numeric", None), ("y", "string", 12), ("name", "string", 12)]
    records = image.records()
    declared = [("x", "numeric", None), ("y", "numeric", None), ("name", "string", 12)]
    records[5] = record(schema_payload(b"NVR ", ["N"], declared))
    data = b"".join(records)
    assert read_fields(data, ["x", "name"], []).node_string_column("name") == ["a"]
    with pytest.raises(k.KorvanteValidationError, match=exact(
            'field "y" type mismatch: expected numeric, got string')):
        read_fields(data, ["y"], [])
