"""FieldDef, TableSchema, NetworkSchemaResult, field lists and validate_schema."""

import pytest

import _korvante as k
from netimage import exact

FieldDef = k.FieldDef
validate = k._NetworkCore.validate_schema

TYPE_MESSAGE = "field_type must be 'numeric' or 'string'"
SHAPE_MESSAGE = "fields[{}] must be FieldDef, (name, field_type), or (name, field_type, max_size)"


@pytest.mark.parametrize("args, field_type, max_size, text", [
    (("speed", "numeric"), "numeric", None, 'FieldDef(name="speed", field_type="numeric")'),
    (("speed", "numeric", None), "numeric", None, 'FieldDef(name="speed", field_type="numeric")'),
    (("label", "string", 20), "string", 20,
     'FieldDef(name="label", field_type="string", max_size=20)'),
    (("label", "string"), "string", None, 'FieldDef(name="label", field_type="string")'),
    (("s", "string", 1), "string", 1, 'FieldDef(name="s", field_type="string", max_size=1)'),
    (("s", "string", 255), "string", 255, 'FieldDef(name="s", field_type="string", max_size=255)'),
    (("s", "string", True), "string", 1, 'FieldDef(name="s", field_type="string", max_size=1)'),
    (('q"\\\t\r\n\0\x1f\x7f\u00a0\u200b\ufeffé', "numeric"), "numeric", None,
     'FieldDef(name="q\\"\\\\\\t\\r\\n\\0\\u{1f}\\u{7f}\\u{a0}\\u{200b}\\u{feff}é", '
     'field_type="numeric")'),
])
def test_field_def_accepted(args, field_type, max_size, text):
    field = FieldDef(*args)
    assert (field.name, field.field_type, field.max_size) == (args[0], field_type, max_size)
    assert repr(field) == text


@pytest.mark.parametrize("args, error, message", [
    # checks in order: name, max_size, field_type type, then make_field_def's four messages
    ((5, "numeric"), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    ((None, 7, "x"), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    (("x", 5, "big"), TypeError, "argument 'max_size': 'str' object is not an instance of 'int'"),
    (("x", 5, 1.0), TypeError, "argument 'max_size': 'float' object is not an instance of 'int'"),
    (("x", "bogus", 65536), OverflowError, None),
    (("x", "bogus", -1), OverflowError, None),
    (("x", "string", 2 ** 70), OverflowError, None),
    (("x", 5), TypeError, TYPE_MESSAGE),
    (("x", None, 3), TypeError, TYPE_MESSAGE),
    (("", "Numeric"), ValueError, TYPE_MESSAGE),
    (("x", " numeric"), ValueError, TYPE_MESSAGE),
    (("x", "num"), ValueError, TYPE_MESSAGE),
    (("x", "STRING"), ValueError, TYPE_MESSAGE),
    (("x", "\udc80"), ValueError, TYPE_MESSAGE),
    (("x", "numeric", 0), ValueError, "numeric fields must not declare max_size"),
    (("x", "numeric", 5), ValueError, "numeric fields must not declare max_size"),
    (("x", "string", 0), ValueError, "string field max_size must be within 1..=255"),
    (("x", "string", 256), ValueError, "string field max_size must be within 1..=255"),
    (("", "string", 0), ValueError, "string field max_size must be within 1..=255"),
    (("", "string"), ValueError, "field name must not be empty"),
])
def test_field_def_refused(args, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)) as info:
        FieldDef(*args)
    assert type(info.value) is error


def test_field_def_is_a_plain_value():
    a, b = FieldDef("x", "numeric"), FieldDef("x", "numeric")
    assert a != b and a == a
    assert FieldDef.__new__(FieldDef, "x", "string", 3).max_size == 3


def test_table_schema_from_validated_layout():
    result = validate([("b", "numeric"), ("a", "string", 12), FieldDef("c", "string")], [])
    schema = result.node_schema()
    assert schema.field_count == 3
    assert repr(schema) == "TableSchema(field_count=3)"
    assert schema.field_names() == ["b", "a", "c"]
    assert [repr(f) for f in schema.fields()] == [
        'FieldDef(name="b", field_type="numeric")',
        'FieldDef(name="a", field_type="string", max_size=12)',
        'FieldDef(name="c", field_type="string")',
    ]
    assert repr(schema.find("a")) == 'FieldDef(name="a", field_type="string", max_size=12)'
    assert schema.find("A") is None
    assert schema.find("") is None
    fields = schema.fields()
    assert fields[0] is not schema.fields()[0]
    fields.clear()
    assert schema.field_count == 3 and len(schema.fields()) == 3
    with pytest.raises(TypeError, match=exact(
            "argument 'name': 'bytes' object is not an instance of 'str'")):
        schema.find(b"a")


def test_find_returns_the_first_of_repeated_names():
    schema = validate([("a", "numeric"), ("a", "string", 4)], []).node_schema()
    assert schema.find("a").field_type == "numeric"


def test_validate_schema_result():
    result = validate([("x", "numeric"), ("x", "string")], [], None, "ID=42", 7, True)
    assert repr(result) == "NetworkSchemaResult(node_fields=2, link_fields=0)"
    assert (result.banner, result.run_id, result.zones, result.left_drive) == (
        "NET PGM=KORVANTE VER=0.2.1", "42", 7, True)
    assert result.node_schema() is not result.node_schema()
    assert result.link_schema().field_count == 0
    with pytest.raises(AttributeError):
        result.banner = "NET"


@pytest.mark.parametrize("kwargs, banner, run_id, zones, left_drive", [
    ({}, "NET PGM=KORVANTE VER=0.2.1", "KORVANTE", 0, False),
    ({"banner": "NET", "zones": None}, "NET", "KORVANTE", 0, False),
    ({"banner": "NET x \n\t", "run_id": "ID="}, "NET x", "", 0, False),
    ({"banner": "NET x \0\0", "run_id": "ID=\0\0"}, "NET x ", "", 0, False),
    ({"run_id": "  ID=ID=9 "}, "NET PGM=KORVANTE VER=0.2.1", "  ID=ID=9 ", 0, False),
    ({"run_id": "ID=ID=9"}, "NET PGM=KORVANTE VER=0.2.1", "ID=9", 0, False),
    ({"zones": 4294967295, "left_drive": True}, "NET PGM=KORVANTE VER=0.2.1", "KORVANTE",
     4294967295, True),
])
def test_validate_schema_header(kwargs, banner, run_id, zones, left_drive):
    result = validate([], [], **kwargs)
    assert (result.banner, result.run_id, result.zones, result.left_drive) == (
        banner, run_id, zones, left_drive)


def test_validate_schema_accepts_numpy_bools():
    np = pytest.importorskip("numpy")
    assert validate([], [], left_drive=np.bool_(True)).left_drive is True
    assert validate([], [], left_drive=np.bool_(False)).left_drive is False


@pytest.mark.parametrize("banner", ["NE", "", " NET", "net x", "\0NET"])
def test_validate_schema_invalid_banner(banner):
    with pytest.raises(k.KorvanteParseError, match=exact("invalid or missing banner record")) as e:
        validate([], [], banner=banner)
    assert (e.value.kind, e.value.offset) == ("invalid_banner", None)


@pytest.mark.parametrize("args, kwargs, error, message", [
    # banner, run_id, zones and left_drive are taken first, in this order
    (([1], [1]), {"banner": 5, "left_drive": None},
     TypeError, "argument 'banner': 'int' object is not an instance of 'str'"),
    (([1], [1]), {"run_id": b"x", "zones": -1},
     TypeError, "argument 'run_id': 'bytes' object is not an instance of 'str'"),
    (([1], [1]), {"zones": "3", "left_drive": None},
     TypeError, "argument 'zones': 'str' object is not an instance of 'int'"),
    (([1], [1]), {"zones": 4294967296}, OverflowError, None),
    (([1], [1]), {"zones": -1}, OverflowError, None),
    (([1], [1]), {"left_drive": None},
     TypeError, "argument 'left_drive': 'None' is not an instance of 'bool'"),
    (([1], [1]), {"left_drive": 1},
     TypeError, "argument 'left_drive': 'int' object is not an instance of 'bool'"),
    # then the node list before the link list, fields before the banner
    (([("a", "numeric"), ("b", "numeric"), ("c", "nope")], [("", "string")]), {"banner": "x"},
     ValueError, TYPE_MESSAGE),
    (([], [("", "string")]), {"banner": "x"}, ValueError, "field name must not be empty"),
    ((5, []), {}, TypeError, "'int' object is not iterable"),
    (([], None), {}, TypeError, "'NoneType' object is not iterable"),
])
def test_validate_schema_errors(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)) as info:
        validate(*args, **kwargs)
    assert type(info.value) is error


@pytest.mark.parametrize("item", [
    "x",
    ["x", "numeric"],
    ("x",),
    ("x", "numeric", None, 1),
    ("x", "string", None),
    ("x", "string", 1.5),
    ("x", "string", 65536),
    ("x", "string", -1),
    (b"x", "numeric"),
    ("x", 5),
    ("x", "string", "12"),
    None,
])
def test_field_list_item_shapes_refused(item):
    with pytest.raises(TypeError, match=exact(SHAPE_MESSAGE.format(2))):
        validate([("a", "numeric"), FieldDef("b", "string"), item], [])
    with pytest.raises(TypeError, match=exact(SHAPE_MESSAGE.format(0))):
        validate([], [item])


@pytest.mark.parametrize("item, message", [
    (("x", "string", 0), "string field max_size must be within 1..=255"),
    (("x", "string", 300), "string field max_size must be within 1..=255"),
    (("x", "numeric", 3), "numeric fields must not declare max_size"),
    (("x", "bool"), TYPE_MESSAGE),
    (("", "numeric"), "field name must not be empty"),
])
def test_field_list_items_checked_like_field_defs(item, message):
    with pytest.raises(ValueError, match=exact(message)):
        validate([item], [])


def test_field_list_accepts_any_iterable_once():
    consumed = []

    def generate():
        for item in [("a", "string"), ("b", "string", 12), FieldDef("c", "numeric")]:
            consumed.append(item)
            yield item

    result = validate(generate(), iter(()))
    assert len(consumed) == 3
    assert [repr(f) for f in result.node_schema().fields()] == [
        'FieldDef(name="a", field_type="string")',
        'FieldDef(name="b", field_type="string", max_size=12)',
        'FieldDef(name="c", field_type="numeric")',
    ]
    assert validate((("t", "numeric"),), {("k", "numeric")}).link_schema().field_names() == ["k"]


def test_field_list_passes_iterator_errors_through():
    def broken():
        yield ("a", "numeric")
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        validate(broken(), [])


def test_field_list_names_must_be_valid_text():
    with pytest.raises(UnicodeEncodeError):
        validate([("\udc80", "numeric")], [])
    with pytest.raises(UnicodeEncodeError):
        FieldDef("\udc80", "numeric")
    with pytest.raises(UnicodeEncodeError):
        validate([], [], banner="NET \udc80")
