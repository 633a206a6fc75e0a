"""Core errors raised as the module's exceptions, and the argument binding messages."""

import struct

import pytest

import _korvante as k
from netimage import NetworkImage, exact, number, record, row

Core = k._NetworkCore


def truncated_after_net(image):
    records = image.records()
    return records[0][:4] + records[0][4:10]


def damaged(image, index, payload):
    records = image.records()
    records[index] = record(payload)
    return b"".join(records)


def offset_after(image, count):
    return sum(len(r) for r in image.records()[:count])


def swapped_data_records(image):
    records = image.records()
    records[7], records[8] = records[8], records[7]
    return b"".join(records)


def bad_node_id(image):
    image.nodes[1] = (0, [0, 0, ""])
    return image.bytes()


def short_nod(image):
    image.node_recs = 4
    return image.bytes()


def ten_bytes_then_nothing(image):
    return struct.pack("<I", 10) + b"NET x\0"


# (image -> bytes, exception class, kind, offset (or a function of the image), message)
READ_ERRORS = [
    (lambda image: b"", k.KorvanteParseError, "unexpected_eof", 0, "unexpected end of file"),
    (ten_bytes_then_nothing, k.KorvanteParseError, "unexpected_eof", 10,
     "unexpected end of file"),
    (lambda image: image.bytes()[:2], k.KorvanteParseError, "unexpected_eof", 0,
     "unexpected end of file"),
    (lambda image: image.records()[0][:8], k.KorvanteParseError, "unexpected_eof", 4,
     "unexpected end of file"),
    (lambda image: struct.pack("<I", 2) + image.bytes(), k.KorvanteParseError,
     "invalid_record_length", 0, "invalid NET record length: 2 bytes (minimum 4)"),
    (lambda image: b"".join(image.records()[1:]), k.KorvanteParseError, "invalid_banner", None,
     "invalid or missing banner record"),
    (lambda image: damaged(image, 2, b"PAR Zones=1 Nodes=2 Links=3\0"), k.KorvanteParseError,
     "invalid_par", None, "invalid parameter record (PAR): missing NodeRecs"),
    (lambda image: damaged(image, 1, b"ID=\xff\0"), k.KorvanteParseError,
     "invalid_text_record", None, "invalid ID record: payload is not valid UTF-8"),
    (lambda image: damaged(image, 3, b"SPX\0" + bytes(20)), k.KorvanteParseError,
     "unexpected_record_tag", lambda image: offset_after(image, 3) + 28,
     "unexpected record tag: expected SPD, got [0x53, 0x50, 0x58, 0x00]"),
    (lambda image: damaged(image, 4, b"CAP\0\0\0\x20\x80\xc1"), k.KorvanteParseError,
     "invalid_spdcap", lambda image: offset_after(image, 4) + 13,
     "invalid SPD/CAP table: invalid header bytes: [0x20, 0x80, 0xC1], expected "
     "[0x20, 0x80, 0xC0]"),
    (lambda image: damaged(image, 3, b"SPD\0\0\0\x20\x80\xc0"), k.KorvanteParseError,
     "invalid_rle", lambda image: offset_after(image, 3) + 13,
     "invalid RLE stream: truncated RLE header at offset 3: need 2 bytes, have 0"),
    (lambda image: damaged(image, 6, b"LVR 3\0A\0B\0"), k.KorvanteParseError, "invalid_schema",
     None, "invalid LVR schema record: declared 3 fields but found 2"),
    (swapped_data_records, k.KorvanteParseError, "unexpected_record_tag",
     lambda image: offset_after(image, 7) + len(image.records()[8]),
     "unexpected record tag: expected NOD, got [0x4C, 0x4E, 0x4B, 0x00]"),
    (short_nod, k.KorvanteParseError, "row_count_mismatch", None,
     "NOD row count mismatch: expected 4, got 3"),
    (bad_node_id, k.KorvanteValidationError, "invalid_structural_id", None,
     'invalid structural ID in "N": value 0 must be greater than 0'),
    (lambda image: damaged(image, 8, b"LNK\0" + row([number(1), number(2), b"\xc2ab"])),
     k.KorvanteValidationError, "field_type_mismatch", None,
     'field "length" type mismatch: expected numeric, got string'),
    (lambda image: damaged(image, 7, b"NOD\0" + row([number(1), b"\x89"])),
     k.KorvanteParseError, "invalid_tag", None, "invalid tag byte: 0x89"),
    (lambda image: b"".join(image.records()[:7]), k.KorvanteParseError, "unexpected_eof",
     lambda image: offset_after(image, 7), "unexpected end of file"),
    (lambda image: b"".join(image.records()[:9]) + record(b"ENX\0"), k.KorvanteParseError,
     "unexpected_record_tag", lambda image: offset_after(image, 10),
     "unexpected record tag: expected END, got [0x45, 0x4E, 0x58, 0x00]"),
]


@pytest.fixture(params=["path", "bytes"])
def read_core(request, tmp_path):
    def reader(data):
        if request.param == "bytes":
            return Core.from_bytes(data)
        path = tmp_path / "errors.net"
        path.write_bytes(data)
        return Core.open(path)
    return reader


@pytest.mark.parametrize("make, cls, kind, offset, message", READ_ERRORS)
def test_read_errors(read_core, make, cls, kind, offset, message):
    image = NetworkImage()
    data = make(image)
    offset = offset(NetworkImage()) if callable(offset) else offset
    text = message if offset is None else f"at byte offset {offset}: {message}"
    with pytest.raises(cls, match=exact(text)) as info:
        read_core(data)
    error = info.value
    assert type(error) is cls and isinstance(error, k.KorvanteError)
    assert (error.kind, error.offset, error.args, str(error)) == (kind, offset, (text,), text)


def test_header_only_read_stops_before_data(tmp_path):
    image = NetworkImage()
    data = b"".join(image.records()[:7])
    assert k.NetworkInfoResult.from_bytes(data).node_row_count == 3
    with pytest.raises(k.KorvanteParseError):
        Core.from_bytes(data)


def test_trailing_bytes_after_end_are_ignored(read_core, sample_bytes):
    assert read_core(sample_bytes + b"\xff" * 100).node_row_count == 3


@pytest.fixture
def core(sample_bytes):
    return Core.from_bytes(sample_bytes)


def binder_cases(core):
    schema = Core.validate_schema([("a", "numeric")], []).node_schema()
    info = k.NetworkInfoResult.from_bytes(NetworkImage().bytes())
    validate = Core.validate_schema
    return [
        (lambda: Core.open(), "_NetworkCore.open() missing 1 required positional argument: 'path'"),
        (lambda: Core.open("a", "b"),
         "_NetworkCore.open() takes 1 positional arguments but 2 were given"),
        (lambda: Core.open(path="a"), "_NetworkCore.open() got some positional-only arguments "
         "passed as keyword arguments: 'path'"),
        (lambda: Core.open("a", mode="r"),
         "_NetworkCore.open() got an unexpected keyword argument 'mode'"),
        (lambda: Core.from_bytes(), "_NetworkCore.from_bytes() missing 1 required positional "
         "argument: 'bytes'"),
        (lambda: Core.open_fields(), "_NetworkCore.open_fields() missing 3 required positional "
         "arguments: 'path', 'node_fields', and 'link_fields'"),
        (lambda: Core.open_fields("p"), "_NetworkCore.open_fields() missing 2 required positional "
         "arguments: 'node_fields' and 'link_fields'"),
        (lambda: Core.from_bytes_fields(b"", [], [], []), "_NetworkCore.from_bytes_fields() "
         "takes 3 positional arguments but 4 were given"),
        (lambda: Core.open_fields("p", node_fields=[], link_fields=[]),
         "_NetworkCore.open_fields() got some positional-only arguments passed as keyword "
         "arguments: 'node_fields' and 'link_fields'"),
        (lambda: validate(), "_NetworkCore.validate_schema() missing 2 required positional "
         "arguments: 'node_fields' and 'link_fields'"),
        (lambda: validate([], [], None, None, None, False, 1),
         "_NetworkCore.validate_schema() takes from 2 to 6 positional arguments but 7 were given"),
        (lambda: validate([], [], node_fields=[]),
         "_NetworkCore.validate_schema() got multiple values for argument 'node_fields'"),
        (lambda: validate([], [], zone=1),
         "_NetworkCore.validate_schema() got an unexpected keyword argument 'zone'"),
        (lambda: validate([], **{"\udc80": 1}),
         "_NetworkCore.validate_schema() got an unexpected keyword argument '\udc80'"),
        (lambda: k.FieldDef("x", "numeric", 3, 4),
         "FieldDef.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: k.FieldDef(), "FieldDef.__new__() missing 2 required positional arguments: "
         "'name' and 'field_type'"),
        (lambda: k.FieldDef("x", field_type="numeric"), "FieldDef.__new__() got some "
         "positional-only arguments passed as keyword arguments: 'field_type'"),
        (lambda: k.FieldDef("x", "numeric", size=3),
         "FieldDef.__new__() got an unexpected keyword argument 'size'"),
        (lambda: schema.find(), "TableSchema.find() missing 1 required positional argument: "
         "'name'"),
        (lambda: schema.fields(1), "TableSchema.fields() takes 0 positional arguments but 1 was "
         "given"),
        (lambda: schema.field_names(x=1),
         "TableSchema.field_names() got an unexpected keyword argument 'x'"),
        (lambda: info.speed_table(1, 2),
         "NetworkInfoResult.speed_table() takes 0 positional arguments but 2 were given"),
        (lambda: info.node_schema(self=1),
         "NetworkInfoResult.node_schema() got an unexpected keyword argument 'self'"),
        (lambda: core.node_schema(1),
         "_NetworkCore.node_schema() takes 0 positional arguments but 1 was given"),
        (lambda: core.write(), "_NetworkCore.write() missing 1 required positional argument: "
         "'path'"),
        (lambda: core.write(path="x"), "_NetworkCore.write() got some positional-only arguments "
         "passed as keyword arguments: 'path'"),
        (lambda: core.__bytes__(1),
         "_NetworkCore.__bytes__() takes 0 positional arguments but 1 was given"),
        (lambda: core.__bytes__(x=1),
         "_NetworkCore.__bytes__() got an unexpected keyword argument 'x'"),
        (lambda: core.take_snapshot(1),
         "_NetworkCore.take_snapshot() takes 0 positional arguments but 1 was given"),
        (lambda: core.node_string_column(),
         "_NetworkCore.node_string_column() missing 1 required positional argument: 'name'"),
    ]


def test_argument_binding_messages(core):
    for call, message in binder_cases(core):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    assert core.node_row_count == 3  # no failed call touched the object


def test_methods_refuse_foreign_self(core):
    with pytest.raises(TypeError):
        Core.node_schema(k.FieldDef("x", "numeric"))
    with pytest.raises(TypeError):
        Core.take_snapshot(object())
    with pytest.raises(TypeError):
        vars(Core)["banner"].__get__(k.FieldDef("x", "numeric"))
