"""write_from_parts and to_bytes_from_parts: arguments, conversion order, column conversion,
assembly errors, and what reaches the file."""

import sys

import numpy as np
import pytest

import _korvante as k
from netimage import exact, record

Core = k._NetworkCore
EMPTY_IDS = np.array([], dtype=np.int32)
ZERO_TABLE = np.zeros((9, 99))


def ids(*values):
    return np.array(values, dtype=np.int32)


def make_parts(**changes):
    """Keyword arguments for a small valid network: 3 nodes, 2 links; `changes` replace some."""
    parts = dict(
        node_ids=ids(1, 2, 3),
        node_fields=[("x", "numeric"), ("name", "string")],
        node_columns=[np.array([0.5, -1.0, 2.25]), ["a", "bé", ""]],
        link_a=ids(1, 2),
        link_b=ids(2, 3),
        link_fields=[k.FieldDef("length", "numeric")],
        link_columns=[np.array([10.0, 2.5])],
        speed_table=np.arange(891, dtype=np.float64).reshape(9, 99) / 10,
        capacity_table=np.arange(891, dtype=np.float64).reshape(9, 99),
    )
    parts.update(changes)
    return parts


def empty_parts():
    return dict(node_ids=EMPTY_IDS, node_fields=[], node_columns=[], link_a=EMPTY_IDS,
                link_b=EMPTY_IDS, link_fields=[], link_columns=[], speed_table=ZERO_TABLE,
                capacity_table=ZERO_TABLE)


def read(parts):
    return Core.from_bytes(Core.to_bytes_from_parts(**parts))


# ---- results --------------------------------------------------------------------------------

def test_empty_network(tmp_path):
    image = Core.to_bytes_from_parts(*empty_parts().values())
    assert image.startswith(record(b"NET PGM=KORVANTE VER=0.2.1\n\0"))
    assert image.endswith(record(b"END\0"))
    core = Core.from_bytes(image)
    assert (core.banner, core.run_id, core.zones, core.left_drive) == (
        "NET PGM=KORVANTE VER=0.2.1", "KORVANTE", 0, False)
    assert (core.node_row_count, core.link_row_count) == (0, 0)
    assert b"PAR Zones=0 Nodes=0 Links=0 NodeRecs=0\0" in image
    path = tmp_path / "empty.net"
    assert Core.write_from_parts(path, *empty_parts().values()) is None
    assert path.read_bytes() == image


def test_values_reach_the_file(tmp_path):
    parts = make_parts(banner="NET city", run_id="R2", zones=12, left_drive=True)
    image = Core.to_bytes_from_parts(**parts)
    Core.write_from_parts(str(tmp_path / "a.net"), **parts)
    Core.write_from_parts(path=tmp_path / "b.net", **parts)
    assert (tmp_path / "a.net").read_bytes() == (tmp_path / "b.net").read_bytes() == image
    core = Core.from_bytes(image)
    assert (core.banner, core.run_id, core.zones, core.left_drive) == ("NET city", "R2", 12, True)
    assert core.node_ids().tolist() == [1, 2, 3]
    assert core.node_numeric_column("x").tolist() == [0.5, -1.0, 2.25]
    assert core.node_string_column("name") == ["a", "bé", ""]
    assert [repr(f) for f in core.node_schema().fields()] == [
        'FieldDef(name="x", field_type="numeric")',
        'FieldDef(name="name", field_type="string", max_size=3)',
    ]
    assert (core.link_a().tolist(), core.link_b().tolist()) == ([1, 2], [2, 3])
    assert core.link_numeric_column("length").tolist() == [10.0, 2.5]
    assert np.array_equal(core.speed_table(), parts["speed_table"])
    assert np.array_equal(core.capacity_table(), parts["capacity_table"])


def test_arguments_are_only_read():
    parts = make_parts()
    watched = [parts["node_ids"], parts["node_columns"], parts["node_columns"][1],
               parts["speed_table"], parts["link_fields"]]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(3):
        Core.to_bytes_from_parts(**parts)
        with pytest.raises(ValueError):
            Core.to_bytes_from_parts(**{**parts, "link_columns": [np.zeros(5)]})
    assert [sys.getrefcount(obj) for obj in watched] == before
    assert parts["node_columns"][1] == ["a", "bé", ""]


def test_snapshot_writes_back_the_same_image():
    image = Core.to_bytes_from_parts(**make_parts(banner="NET x", run_id="", zones=4))
    snap = Core.from_bytes(image).take_snapshot()
    again = Core.to_bytes_from_parts(
        snap.node_ids(), snap.node_fields(), snap.node_columns(), snap.link_a(), snap.link_b(),
        snap.link_fields(), snap.link_columns(), snap.speed_table(), snap.capacity_table(),
        snap.banner, snap.run_id, snap.zones, snap.left_drive)
    assert again == image


# ---- binding and the conversions before assembly ------------------------------------------------

def test_binding_errors():
    args = list(make_parts().values())
    cases = [
        (lambda: Core.to_bytes_from_parts(*args[:8]),
         "_NetworkCore.to_bytes_from_parts() missing 1 required positional argument: "
         "'capacity_table'"),
        (lambda: Core.to_bytes_from_parts(*args, None, None, None, False, 1),
         "_NetworkCore.to_bytes_from_parts() takes from 9 to 13 positional arguments but 14 "
         "were given"),
        (lambda: Core.write_from_parts("x.net", *args, nodes=1),
         "_NetworkCore.write_from_parts() got an unexpected keyword argument 'nodes'"),
        (lambda: Core.write_from_parts("x.net", *args, node_ids=args[0]),
         "_NetworkCore.write_from_parts() got multiple values for argument 'node_ids'"),
        (lambda: Core.write_from_parts(**make_parts()),
         "_NetworkCore.write_from_parts() missing 1 required positional argument: 'path'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=exact(message)):
            call()


def wrong_type(name, type_name, expected):
    return f"argument '{name}': '{type_name}' object is not an instance of '{expected}'"


ID_ARRAY, TABLE_ARRAY = "1-D int32 ndarray", "2-D float64 ndarray"


@pytest.mark.parametrize("name, value, error, message", [
    ("node_ids", np.array([1, 2, 3]), TypeError, wrong_type("node_ids", "ndarray", ID_ARRAY)),
    ("node_ids", [1, 2, 3], TypeError, wrong_type("node_ids", "list", ID_ARRAY)),
    ("link_a", ids(1, 2).reshape(1, 2), TypeError, wrong_type("link_a", "ndarray", ID_ARRAY)),
    ("link_b", np.array([2, 3], dtype=">i4" if sys.byteorder == "little" else "<i4"), TypeError,
     wrong_type("link_b", "ndarray", ID_ARRAY)),
    ("speed_table", np.zeros((9, 99), np.float32), TypeError,
     wrong_type("speed_table", "ndarray", TABLE_ARRAY)),
    ("capacity_table", np.zeros(891), TypeError,
     wrong_type("capacity_table", "ndarray", TABLE_ARRAY)),
    ("capacity_table", ZERO_TABLE.tolist(), TypeError,
     wrong_type("capacity_table", "list", TABLE_ARRAY)),
    ("banner", b"NET", TypeError, wrong_type("banner", "bytes", "str")),
    ("run_id", 7, TypeError, wrong_type("run_id", "int", "str")),
    ("zones", 1.5, TypeError, wrong_type("zones", "float", "int")),
    ("zones", "3", TypeError, wrong_type("zones", "str", "int")),
    ("zones", -1, OverflowError, "can't convert negative int to unsigned"),
    ("zones", 2**32, OverflowError, "Python int too large for C unsigned int"),
    ("zones", np.int64(-5), OverflowError, "can't convert negative int to unsigned"),
    ("left_drive", 1, TypeError, wrong_type("left_drive", "int", "bool")),
    ("left_drive", None, TypeError, "argument 'left_drive': 'None' is not an instance of 'bool'"),
])
def test_argument_types(name, value, error, message):
    with pytest.raises(error, match=exact(message)):
        Core.to_bytes_from_parts(**make_parts(**{name: value}))


@pytest.mark.parametrize("path, type_name", [(b"x.net", "bytes"), (5, "int"), (None, "None")])
def test_path_type(tmp_path, path, type_name):
    message = ("argument 'path': 'None' is not an instance of 'str'" if path is None
               else wrong_type("path", type_name, "str"))
    with pytest.raises(TypeError, match=exact(message)):
        Core.write_from_parts(path, **make_parts())


@pytest.mark.parametrize("name, value, stored", [
    ("zones", 4294967295, 4294967295),
    ("zones", np.uint32(5), 5),
    ("zones", np.int64(7), 7),
    ("zones", None, 0),
    ("left_drive", np.True_, True),
    ("left_drive", np.bool_(False), False),
    ("banner", "NET x\n   ", "NET x"),
    ("banner", "NET x \0\0", "NET x"),  # prepared to "NET x ", then normalised once more
    ("run_id", "R1\0\0", "R1"),
    ("run_id", "ID=ID=7", "7"),
])
def test_accepted_header_values(name, value, stored):
    core = read(make_parts(**{name: value}))
    assert getattr(core, name) == stored


# Each case breaks several rules; the first in the call's order is reported.
@pytest.mark.parametrize("changes, error, message", [
    (dict(node_ids=[1], speed_table=None, zones=-1), TypeError,
     wrong_type("node_ids", "list", ID_ARRAY)),
    (dict(speed_table=np.zeros((99, 9), np.int32), banner=1), TypeError,
     wrong_type("speed_table", "ndarray", TABLE_ARRAY)),
    (dict(node_fields=5, left_drive=1), TypeError, wrong_type("left_drive", "int", "bool")),
    (dict(node_fields=[["x", "numeric"]], node_columns=5), TypeError,
     "fields[0] must be FieldDef, (name, field_type), or (name, field_type, max_size)"),
    (dict(link_fields=[("x", "real")], node_columns=5), ValueError,
     "field_type must be 'numeric' or 'string'"),
    (dict(node_columns=5, speed_table=np.zeros((99, 9))), TypeError,
     "'int' object is not iterable"),
    (dict(link_columns=5, speed_table=np.zeros((99, 9))), TypeError,
     "'int' object is not iterable"),
    (dict(speed_table=np.zeros((99, 9)), capacity_table=np.zeros((9, 98))), ValueError,
     "speed_table must have shape (9, 99) (got [99, 9])"),
    (dict(capacity_table=np.zeros((9, 98)), node_columns=[[1.0], 5]), ValueError,
     "capacity_table must have shape (9, 99) (got [9, 98])"),
    (dict(node_columns=[[1.0], 5], link_columns=[5]), TypeError,
     'node column "x" must be a NumPy float64 array'),
    (dict(node_ids=ids(1, 0, 3), link_columns=[5]), k.KorvanteValidationError,
     'invalid structural ID in "N": value 0 must be greater than 0'),
])
def test_check_order(changes, error, message):
    with pytest.raises(error, match=exact(message)):
        Core.to_bytes_from_parts(**make_parts(**changes))


# ---- caller arrays of any layout ----------------------------------------------------------------

def unaligned(values, dtype):
    """A 1-D array whose elements start one byte past an aligned address."""
    data = np.array(values, dtype=dtype).tobytes()
    array = np.frombuffer(b"\0" + data, dtype=dtype, offset=1)
    assert not array.flags.aligned
    return array


def test_arrays_of_any_layout():
    reversed_ids = ids(3, 2, 1)[::-1]
    every_other = np.array([0.5, 99.0, -1.0, 99.0, 2.25])[::2]
    reversed_column = np.array([2.5, 10.0])[::-1]
    assert reversed_ids.strides[0] < 0 and reversed_column.strides[0] < 0
    speed = np.arange(891, dtype=np.float64).reshape(9, 99) / 10
    capacity = np.arange(891, dtype=np.float64).reshape(9, 99)
    backwards = capacity[::-1, ::-1].copy()[::-1, ::-1]
    assert all(stride < 0 for stride in backwards.strides)
    core = read(make_parts(
        node_ids=reversed_ids, node_columns=[every_other, ("a", "bé", "")],
        link_a=unaligned([1, 2], np.int32), link_b=ids(9, 3, 9, 2)[::-2],
        link_columns=[reversed_column],
        speed_table=np.asfortranarray(speed), capacity_table=backwards))
    assert core.node_ids().tolist() == [1, 2, 3]
    assert core.node_numeric_column("x").tolist() == [0.5, -1.0, 2.25]
    assert (core.link_a().tolist(), core.link_b().tolist()) == ([1, 2], [2, 3])
    assert core.link_numeric_column("length").tolist() == [10.0, 2.5]
    assert np.array_equal(core.speed_table(), speed)
    assert np.array_equal(core.capacity_table(), capacity)
    # Unaligned elements, and broadcast arrays whose stride is 0.
    row = np.arange(99, dtype=np.float64)
    core = read(make_parts(node_columns=[unaligned([0.5, -1.0, 2.25], np.float64), ["a"] * 3],
                           link_columns=[np.broadcast_to(np.float64(7.5), (2,))],
                           speed_table=np.ascontiguousarray(speed.T).T,
                           capacity_table=np.broadcast_to(row, (9, 99))))
    assert core.node_numeric_column("x").tolist() == [0.5, -1.0, 2.25]
    assert core.link_numeric_column("length").tolist() == [7.5, 7.5]
    assert np.array_equal(core.speed_table(), speed)
    assert np.array_equal(core.capacity_table(), np.tile(row, (9, 1)))


def test_any_iterable_of_columns_and_fields():
    parts = make_parts()
    core = read({**parts,
                 "node_fields": (f for f in parts["node_fields"]),
                 "node_columns": (c for c in parts["node_columns"]),
                 "link_columns": tuple(parts["link_columns"]),
                 "link_fields": iter(parts["link_fields"])})
    assert core.node_string_column("name") == ["a", "bé", ""]
    # A NumPy array of str holds str items: it is a sequence of str.
    core = read(make_parts(node_columns=[np.zeros(3), np.array(["p", "q", "r"])]))
    assert core.node_string_column("name") == ["p", "q", "r"]


def test_arrays_are_read_as_they_are_when_assembly_reaches_them():
    # Code run while the columns are collected may reshape an array the first checks accepted.
    node_ids, speed = ids(1, 2, 3), np.zeros((9, 99))

    def reshaping(array, shape, columns):
        array.shape = shape
        yield from columns

    columns = make_parts()["node_columns"]
    with pytest.raises(TypeError, match=exact(wrong_type("node_ids", "ndarray", ID_ARRAY))):
        Core.to_bytes_from_parts(**make_parts(
            node_ids=node_ids, node_columns=reshaping(node_ids, (3, 1), columns)))
    message = "speed_table must have shape (9, 99) (got [99, 9])"
    with pytest.raises(ValueError, match=exact(message)):
        Core.to_bytes_from_parts(**make_parts(
            speed_table=speed, node_columns=reshaping(speed, (99, 9), columns)))


class Boom(Exception):
    pass


def exploding(items):
    yield from items
    raise Boom("from the iterator")


@pytest.mark.parametrize("name", ["node_fields", "link_fields", "node_columns", "link_columns"])
def test_iteration_errors_pass_through(name):
    items = make_parts()[name]
    with pytest.raises(Boom, match="from the iterator"):
        Core.to_bytes_from_parts(**make_parts(**{name: exploding(items)}))


# ---- column conversion and the checks of each table ----------------------------------------------

class BrokenSequence:
    def __len__(self):
        return 3

    def __getitem__(self, index):
        raise ValueError("no items here")


class InterruptingSequence(BrokenSequence):
    def __getitem__(self, index):
        raise KeyboardInterrupt


NUMERIC = 'node column "x" must be a NumPy float64 array'
STRINGS = 'node column "name" must be a sequence of Python strings'


@pytest.mark.parametrize("x, name, error, message", [
    ([0.5, 1.0, 2.0], ["a", "b", "c"], TypeError, NUMERIC),
    (np.zeros(3, np.float32), ["a", "b", "c"], TypeError, NUMERIC),
    (np.zeros((3, 1)), ["a", "b", "c"], TypeError, NUMERIC),
    (np.zeros(3, ">f8" if sys.byteorder == "little" else "<f8"), ["a", "b", "c"], TypeError,
     NUMERIC),
    (np.float64(1.0), ["a", "b", "c"], TypeError, NUMERIC),
    (np.zeros(2), ["a", "b", "c"], ValueError, 'node column "x" must have shape (3,) (got [2])'),
    (np.zeros(3), "abc", TypeError, STRINGS),
    (np.zeros(3), ["a", b"b", "c"], TypeError, STRINGS),
    (np.zeros(3), ["a", None, "c"], TypeError, STRINGS),
    (np.zeros(3), ["a", "\ud800", "c"], TypeError, STRINGS),
    (np.zeros(3), 5, TypeError, STRINGS),
    (np.zeros(3), {"a": 1}, TypeError, STRINGS),
    (np.zeros(3), BrokenSequence(), TypeError, STRINGS),
    (np.zeros(3), ["a", "b"], ValueError, 'node column "name" must contain 3 values (got 2)'),
    (np.zeros(3), ["a", "b", "x" * 256], ValueError,
     'node column "name" contains values wider than 255 encoded bytes'),
])
def test_column_conversion(x, name, error, message):
    with pytest.raises(error, match=exact(message)):
        Core.to_bytes_from_parts(**make_parts(node_columns=[x, name]))


def test_interrupt_while_converting_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        Core.to_bytes_from_parts(**make_parts(node_columns=[np.zeros(3), InterruptingSequence()]))


@pytest.mark.parametrize("fields, columns, error, message", [
    ([("x", "numeric")], [], ValueError, "link field count 1 does not match link column count 0"),
    ([], [np.zeros(2)], ValueError, "link field count 0 does not match link column count 1"),
    ([('a"b\t', "numeric")], [[1.0, 2.0]], TypeError,
     'link column "a\\"b\\t" must be a NumPy float64 array'),
    ([("s", "string", 255)], [["é" * 128, ""]], ValueError,
     'link column "s" contains values wider than 255 encoded bytes'),
    ([("s", "string", 8)], [["twelve bytes", ""]], k.KorvanteValidationError,
     'value out of range: string column "s" contains 12 bytes, which exceeds max_size 8'),
    ([("x", "numeric"), ("x", "string")], [np.zeros(2), ["", ""]], k.KorvanteValidationError,
     'duplicate field name: "x"'),
    ([("N", "numeric"), ("A", "numeric")], [np.zeros(2), np.zeros(2)],
     k.KorvanteValidationError, '"A" is a reserved structural field name'),
])
def test_link_table_checks(fields, columns, error, message):
    with pytest.raises(error, match=exact(message)) as raised:
        Core.to_bytes_from_parts(**make_parts(link_fields=fields, link_columns=columns))
    if error is k.KorvanteValidationError:
        assert raised.value.offset is None


@pytest.mark.parametrize("texts, declared, resolved", [
    (["", "", ""], None, 1),
    (["x" * 17, "", "a"], None, 17),
    (["é" * 17, "", "a"], None, 34),
    (["x" * 255, "", ""], None, 255),
    (["x" * 255, "", ""], 255, 255),
    (["", "", ""], 40, 40),
])
def test_string_max_size(texts, declared, resolved):
    field = ("name", "string") if declared is None else ("name", "string", declared)
    core = read(make_parts(node_fields=[("x", "numeric"), field],
                           node_columns=[np.zeros(3), texts]))
    assert core.node_schema().find("name").max_size == resolved
    assert core.node_string_column("name") == texts


def test_empty_tables_and_repeated_ids():
    core = read(make_parts(node_ids=ids(5, 5, 7), link_a=EMPTY_IDS, link_b=EMPTY_IDS,
                           link_fields=[("s", "string")], link_columns=[[]],
                           node_fields=[("A", "numeric"), ("name", "string")]))
    assert core.node_ids().tolist() == [5, 5, 7]
    assert core.link_row_count == 0
    assert core.link_schema().find("s").max_size == 1


# ---- nothing is written when assembly fails -----------------------------------------------------

@pytest.mark.parametrize("changes, error, kind, message", [
    (dict(node_fields=[("a=b", "numeric"), ("name", "string")]), ValueError, None,
     'node column "a=b": field names must not contain "=" or NUL'),
    (dict(link_fields=[("s\0p", "numeric")]), ValueError, None,
     'link column "s\\0p": field names must not contain "=" or NUL'),
    (dict(node_fields=[("x", "numeric"), ("x", "string")]), k.KorvanteValidationError,
     "duplicate_field_name", 'duplicate field name: "x"'),
    (dict(node_fields=[("N", "numeric"), ("name", "string")]), k.KorvanteValidationError,
     "reserved_field_name", '"N" is a reserved structural field name'),
    (dict(link_a=ids(1, -1)), k.KorvanteValidationError, "invalid_structural_id",
     'invalid structural ID in "A": value -1 must be greater than 0'),
    (dict(link_b=ids(2)), k.KorvanteValidationError, "column_length_mismatch",
     'column "B" length mismatch: expected 2 rows, got 1'),
    (dict(banner="XYZ"), k.KorvanteParseError, "invalid_banner",
     "invalid or missing banner record"),
    (dict(banner="net"), k.KorvanteParseError, "invalid_banner",
     "invalid or missing banner record"),
])
def test_failed_assembly_writes_nothing(tmp_path, changes, error, kind, message):
    existing = tmp_path / "old.net"
    existing.write_bytes(b"the previous network")
    missing = tmp_path / "new.net"
    for path in [existing, missing]:
        with pytest.raises(error, match=exact(message)) as raised:
            Core.write_from_parts(path, **make_parts(**changes))
        if kind is not None:
            assert (raised.value.kind, raised.value.offset) == (kind, None)
    assert existing.read_bytes() == b"the previous network"
    assert not missing.exists()


def test_name_refusal_comes_before_its_column():
    # The refusal of field 1 comes after field 0's column and before field 1's own column.
    with pytest.raises(TypeError, match=exact(NUMERIC)):
        Core.to_bytes_from_parts(**make_parts(
            node_fields=[("x", "numeric"), ("a=b", "string")], node_columns=[[1.0], 5]))
    with pytest.raises(ValueError, match=exact(
            'node column "a=b": field names must not contain "=" or NUL')):
        Core.to_bytes_from_parts(**make_parts(
            node_fields=[("x", "numeric"), ("a=b", "string")], node_columns=[np.zeros(3), 5]))
    # Describing a layout with such names stays possible.
    assert k.FieldDef("a=b", "numeric").name == "a=b"
    assert Core.validate_schema([("a=b", "numeric"), ("c\0", "string")], []).node_schema() \
        .field_names() == ["a=b", "c\0"]


def test_write_failure_after_assembly(tmp_path):
    path = tmp_path / "no such directory" / "x.net"
    with pytest.raises(k.KorvanteIoError, match="^I/O error: ") as raised:
        Core.write_from_parts(path, **make_parts())
    assert (raised.value.kind, raised.value.offset) == ("io", None)
    with pytest.raises(ValueError, match="must have shape"):
        Core.write_from_parts(path, **make_parts(link_columns=[np.zeros(5)]))
