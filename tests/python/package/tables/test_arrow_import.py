"""The Arrow import over structures made by hand with exact-size buffers (no Arrow library, so it
also runs in the sanitized and the NumPy 1.26 environments): every layout the package reads, and
every malformed structure refused with its column named, each structure released once."""

import gc
import math

import numpy as np
import pytest

import korvante
from arrow_structs import Producer, bitmap, string_buffers, view_buffers
from pkgdata import exact

LINKS = {"A": [1], "B": [1]}


@pytest.fixture
def producer():
    made = Producer()
    yield made
    gc.collect()
    assert made.released == made.handed, "a structure handed over was not released exactly once"


def column_x(source, rows, **options):
    """Column "x" of a network whose nodes are 1..rows, as a list (None for NaN)."""
    nodes = {"N": np.arange(1, rows + 1, dtype=np.int32), "x": source}
    values = korvante.Network(nodes, LINKS, null_to_nan=True, **options).nodes["x"].tolist()
    return [None if isinstance(v, float) and math.isnan(v) else v for v in values]


def strings(p, fmt, values, offset=0, length=None, validity=None):
    """A utf8 ("u"), large utf8 ("U") or utf8-view ("vu") array over the values."""
    length = len(values) - offset if length is None else length
    if fmt == "vu":
        return p.array(length, [validity, *view_buffers(values, 2)], offset)
    return p.array(length, [validity, *string_buffers(values, fmt == "U")], offset)


INTEGER_TYPES = {"c": np.int8, "s": np.int16, "i": np.int32, "l": np.int64, "C": np.uint8,
                 "S": np.uint16, "I": np.uint32, "L": np.uint64}
LONG = "a value longer than twelve bytes"


@pytest.mark.parametrize("fmt", [*INTEGER_TYPES, "e", "f", "g"])
def test_numbers_in_slices_and_chunks(producer, fmt):
    p = producer
    dtype = INTEGER_TYPES.get(fmt) or {"e": np.float16, "f": np.float32, "g": np.float64}[fmt]
    data = np.array([99, 1, 2, 3, 99], dtype=dtype)
    one = p.array(3, [None, data], offset=1)
    assert column_x(p.array_source(p.schema(fmt), one), 3) == [1, 2, 3]
    # Chunks are copied: a slice with a null, a zero-length chunk with no buffers, a plain one.
    chunks = [p.array(3, [bitmap([1, 1, 0, 1, 1]), data], offset=1, null_count=1),
              p.array(0, [None, None]), p.array(1, [None, np.array([7], dtype=dtype)])]
    assert column_x(p.stream_source(p.schema(fmt), chunks), 4) == [1, None, 3, 7]


def test_booleans_and_null_columns(producer):
    p = producer
    flags = p.array(3, [bitmap([1, 1, 0, 1]), bitmap([0, 1, 0, 0])], offset=1)
    assert column_x(p.array_source(p.schema("b"), flags), 3) == [1, None, 0]
    nulls = p.stream_source(p.schema("n"), [p.array(2, []), p.array(0, []), p.array(1, [])])
    assert column_x(nulls, 3) == [None, None, None]


@pytest.mark.parametrize("fmt", ["u", "U", "vu"])
def test_string_layouts(producer, fmt):
    p = producer
    values = ["skip", "Main", LONG, "", "Quay", LONG + "!"]
    one = strings(p, fmt, values, offset=1)
    assert column_x(p.array_source(p.schema(fmt), one), 5) == values[1:]
    # A zero-length chunk with no buffers at all, and chunks of empty strings with no data buffer
    # (the interface allows NULL for a buffer of size zero).
    empty_offsets = np.zeros(3, dtype=np.int64 if fmt == "U" else np.int32)
    empties = ([p.array(2, [None, np.zeros(32, np.uint8), None])] if fmt == "vu" else
               [p.array(2, [None, empty_offsets, None]), p.array(0, [None, None, None])])
    chunks = [strings(p, fmt, values, offset=2, length=2), *empties]
    expected = [LONG, "", "", ""]
    assert column_x(p.stream_source(p.schema(fmt), chunks), len(expected)) == expected
    # A large-utf8 column of one chunk of empty strings with no data buffer.
    alone = p.array(2, [None, np.zeros(3, np.int64), None])
    assert column_x(p.array_source(p.schema("U"), alone), 2) == ["", ""]


@pytest.mark.parametrize("index", INTEGER_TYPES)
@pytest.mark.parametrize("entries", ["u", "U", "vu"])
def test_dictionaries(producer, index, entries):
    p = producer
    words = ["unused", "zero", LONG, "two"]
    dictionary = strings(p, entries, words, offset=1)
    indexes = np.array([0, 2, 1, 1, 0], dtype=INTEGER_TYPES[index])
    array = p.array(4, [None, indexes], offset=1, dictionary=dictionary)
    schema = p.schema(index, dictionary=p.schema(entries))
    assert column_x(p.array_source(schema, array), 4) == ["two", LONG, LONG, "zero"]


@pytest.mark.parametrize("index_nulls, entry_nulls, first_null", [
    ([1, 0, 1], None, 1),          # an index that is null
    (None, [1, 0, 1], 2),          # an index pointing at a null entry
    ([1, 1, 0], [1, 1, 0], 1),     # both; the entry comes first
])
def test_dictionary_nulls_are_nulls(producer, index_nulls, entry_nulls, first_null):
    p = producer
    dictionary = p.array(3, [None if entry_nulls is None else bitmap(entry_nulls),
                             *string_buffers(["a", "b", "c"])])
    indexes = p.array(3, [None if index_nulls is None else bitmap(index_nulls),
                          np.array([0, 2, 1], dtype=np.int8)], dictionary=dictionary)
    source = p.array_source(p.schema("c", dictionary=p.schema("u")), indexes)
    with pytest.raises(ValueError, match=f'node column "x" has a null in row {first_null}'):
        column_x(source, 3)


def test_a_table_in_batches(producer):
    p = producer
    schema = p.schema("+s", "", children=[p.schema("i", "N"), p.schema("u", "name")])
    batches = []
    for ids, names, offset in (([9, 1, 2], ["?", "a", "b"], 1), ([3], [LONG], 0), ([], [], 0)):
        children = [p.array(len(ids), [None, np.array(ids, np.int32)]), strings(p, "u", names)]
        batches.append(p.array(len(ids) - offset, [None], offset=offset, children=children))
    network = korvante.Network(p.stream_source(schema, batches), LINKS)
    assert network.nodes["N"].tolist() == [1, 2, 3]
    assert network.nodes["name"].tolist() == ["a", "b", LONG]


def float_column(p, length=2, offset=0, data=None, buffers=None, null_count=None, **fields):
    """A float64 column; `fields` then set on the array (buffers_list: its buffer pointers)."""
    data = np.arange(length + offset, dtype=np.float64) if data is None else data
    array = p.array(length, buffers or [None, data], offset, null_count)
    if "buffers_list" in fields:
        array.buffers = type(array.buffers)()
        del fields["buffers_list"]
    return p.array_source(p.schema("g"), _with(array, **fields))


def view_column(p, *edits):
    """A utf8-view column of one long value whose view is edited: (byte, int32) pairs."""
    views, data, sizes = view_buffers([LONG], 1)
    for at, value in edits:
        views[at:at + 4] = np.frombuffer(np.int32(value).tobytes(), np.uint8)
    return p.array_source(p.schema("vu"), p.array(1, [None, views, data, sizes]))


def source(p, fmt, array, dictionary=None):
    return p.array_source(p.schema(fmt, dictionary=dictionary), array)


def offsets_column(p, offsets, fmt="u"):
    data = np.frombuffer(b"abcdef", np.uint8).copy()
    dtype = np.int32 if fmt == "u" else np.int64
    return source(p, fmt, p.array(len(offsets) - 1, [None, np.array(offsets, dtype), data]))


def dictionary_column(p, indexes, fmt="c", dictionary_offset=0, dictionary=True):
    entries = p.array(2, [None, *string_buffers(["a", "b"])], offset=dictionary_offset)
    array = p.array(len(indexes), [None, np.array(indexes, INTEGER_TYPES[fmt])],
                    dictionary=entries if dictionary else None)
    return source(p, fmt, array, p.schema("u"))


def metadata_column(p, int32s):
    """A float column whose field metadata block is these int32 values."""
    schema = p.schema("g")
    schema.metadata = p.address(np.array(int32s, np.int32))
    return p.array_source(schema, p.array(2, [None, np.zeros(2)]))


def _with(array, **fields):
    for name, value in fields.items():
        setattr(array, name, value)
    return array


def one_float(p, **fields):
    return _with(p.array(1, [None, np.zeros(1)]), **fields)


def long_view(p, sizes):
    views, data, _ = view_buffers([LONG])
    return source(p, "vu", p.array(1, [None, views, data, sizes]))


def strings_with_children(p):
    return p.array(1, [None, *string_buffers(["b"])], children=[p.array(0, [])])


TWO = np.zeros(2)
MALFORMED = [
    ("a negative offset", lambda p: float_column(p, offset=-3)),
    ("a negative length", lambda p: float_column(p, length=-1)),
    ("a negative length", lambda p: source(p, "u", strings(p, "u", ["a"], length=-5))),
    ("an offset and length beyond 64 bits", lambda p: float_column(p, offset=2**63 - 2, data=TWO)),
    ("an offset and length beyond 64 bits", lambda p: float_column(p, offset=2**61, data=TWO)),
    ("a buffer beyond mapped memory", lambda p: float_column(p, offset=2**40, data=TWO)),
    ("a buffer beyond the address space", lambda p: float_column(p, buffers=[None, 2**64 - 8])),
    ("a negative null count", lambda p: float_column(p, null_count=-2)),
    ("nulls counted without a validity buffer", lambda p: float_column(p, null_count=1)),
    ("a negative buffer count", lambda p: float_column(p, n_buffers=-1)),
    ("a missing buffer list", lambda p: float_column(p, buffers_list=None)),
    ("not the two buffers of its format", lambda p: float_column(p, buffers=[None])),
    ("not the two buffers of its format", lambda p: float_column(p, buffers=[None, TWO, None])),
    ("not the three buffers of its format",
     lambda p: source(p, "U", p.array(1, string_buffers(["a"], large=True)))),
    ("too few buffers", lambda p: source(p, "vu", p.array(1, [None]))),
    ("a missing buffer", lambda p: float_column(p, buffers=[None, None])),
    ("a missing buffer", lambda p: source(p, "u", p.array(1, [None, None, None]))),
    ("a missing buffer",
     lambda p: source(p, "u", p.array(1, [None, np.array([0, 2], np.int32), None]))),
    ("a negative child count", lambda p: float_column(p, n_children=-1)),
    ("a missing child list", lambda p: source(p, "g", one_float(p, n_children=1))),
    ("children where its format has none",
     lambda p: source(p, "g", p.array(1, [None, np.zeros(1)], children=[p.array(0, [])]))),
    ("a negative string offset", lambda p: offsets_column(p, [-1, 2])),
    ("string offsets out of order", lambda p: offsets_column(p, [0, 4, 2, 6])),
    ("string offsets out of order", lambda p: offsets_column(p, [0, 4, 2, 6], "U")),
    ("a negative string length", lambda p: view_column(p, (0, -20))),
    ("a string view outside its buffer", lambda p: view_column(p, (8, 1))),  # buffer 1 of 1
    ("a string view outside its buffer", lambda p: view_column(p, (8, -1))),
    ("a string view outside its buffer", lambda p: view_column(p, (12, 1))),  # a byte too far
    ("a string view outside its buffer", lambda p: view_column(p, (12, -1))),
    ("a string view outside its buffer", lambda p: view_column(p, (0, len(LONG) + 1))),
    ("no buffer sizes", lambda p: long_view(p, None)),
    ("a negative buffer size", lambda p: long_view(p, np.array([-1], np.int64))),
    ("no dictionary values", lambda p: dictionary_column(p, [0], dictionary=False)),
    ("a dictionary index out of range", lambda p: dictionary_column(p, [0, 2])),
    ("a dictionary index out of range", lambda p: dictionary_column(p, [-1])),
    ("a dictionary index out of range", lambda p: dictionary_column(p, [2**63], "L")),
    ("a negative offset", lambda p: dictionary_column(p, [0], dictionary_offset=-1)),
    ("dictionary values where its format has none",
     lambda p: source(p, "u", p.array(1, [None, *string_buffers(["a"])],
                                      dictionary=strings(p, "u", ["b"])))),
    ("dictionary values with children or a dictionary", lambda p: source(
        p, "c", p.array(1, [None, np.zeros(1, np.int8)], dictionary=strings_with_children(p)),
        p.schema("u"))),
    ("a negative count in its field metadata", lambda p: metadata_column(p, [-1])),
    ("a negative length in its field metadata", lambda p: metadata_column(p, [1, -4])),
]


@pytest.mark.parametrize("what, make", MALFORMED,
                         ids=[f"{i}-{what}" for i, (what, _) in enumerate(MALFORMED)])
def test_malformed_columns_are_refused(producer, what, make):
    with pytest.raises(ValueError, match=exact(f'Arrow column "x" is malformed: {what}')):
        column_x(make(producer), 2)


@pytest.mark.parametrize("exported_name", ["", "elsewhere", '" is malformed: '])
@pytest.mark.parametrize("kind", ["array", "stream"])
def test_a_malformed_column_is_named_as_the_caller_named_it(producer, exported_name, kind):
    """An exported array's own name is often empty: the message names the mapping's key."""
    p = producer
    schema = p.schema("u", exported_name)
    array = p.array(3, [None, np.array([0, 4, 2, 6], np.int32),
                        np.frombuffer(b"abcdef", np.uint8).copy()])
    source = p.array_source(schema, array) if kind == "array" else p.stream_source(schema, [array])
    with pytest.raises(ValueError, match=exact(
            'Arrow column "v" is malformed: string offsets out of order')):
        korvante.Network({"N": [1, 2, 3], "v": source}, LINKS)


def table_source(p, edit):
    """A stream of one batch of a table with the columns N and x, after `edit(schema, batch)`."""
    schema = p.schema("+s", "", children=[p.schema("i", "N"), p.schema("g", "x")])
    children = [p.array(2, [None, np.array([1, 2], np.int32)]), p.array(2, [None, np.zeros(2)])]
    batch = p.array(2, [None], children=children)
    edit(schema, batch)
    return p.stream_source(schema, [batch])


def _set(struct, **fields):
    def edit(schema, batch):
        _with(schema if struct == "schema" else batch, **fields)
    return edit


def _null_child(index):
    def edit(schema, batch):
        batch.children[index] = type(batch.children[index])()
    return edit


def _shorten_x(schema, batch):
    batch.children[1].contents.length = 1


def _null_field(schema, batch):
    schema.children[1] = type(schema.children[1])()


@pytest.mark.parametrize("edit, message", [
    (_set("batch", n_children=1), "an Arrow batch does not match its schema"),
    (_set("batch", offset=-1), "an Arrow batch is malformed: a negative offset"),
    (_set("batch", n_buffers=0), "an Arrow batch is malformed: not the one buffer of a struct"),
    (_set("batch", null_count=1), "an Arrow batch is malformed: nulls counted without a validity "
                                  "buffer"),
    (_null_child(1), 'Arrow column "x" is malformed: a missing child array'),
    (_shorten_x, 'Arrow column "x" is malformed: a child shorter than its batch'),
    (_null_field, "the Arrow schema is malformed: a missing field"),
    (_set("schema", n_children=-1), "the Arrow schema is malformed: a negative field count"),
])
def test_malformed_tables_are_refused(producer, edit, message):
    with pytest.raises(ValueError, match=exact(message)):
        korvante.Network(table_source(producer, edit), LINKS)


def test_a_batch_with_null_rows_is_refused(producer):
    def null_row(schema, batch):
        batch.buffers[0] = producer.address(bitmap([1, 0]))
        batch.null_count = 1
    with pytest.raises(ValueError, match=exact("an Arrow batch holds null rows")):
        korvante.Network(table_source(producer, null_row), LINKS)


def test_row_counts_beyond_64_bits_are_refused(producer):
    # Null chunks have no buffers, so their lengths alone can add up past what int64 holds.
    p = producer
    chunks = [p.array(2**62, []), p.array(2**62, [])]
    with pytest.raises(ValueError, match=exact('Arrow column "x" is malformed: more rows than 64 '
                                               "bits count")):
        column_x(p.stream_source(p.schema("n"), chunks), 1)


@pytest.mark.parametrize("fail_at", [0, 1, 2])
def test_a_failing_stream(producer, fail_at):
    p = producer
    chunks = [p.array(1, [None, np.array([1.0])]), p.array(1, [None, np.array([2.0])])]
    with pytest.raises(RuntimeError, match=exact("the Arrow stream failed: the producer gave up "
                                                 "(error 5)")):
        column_x(p.stream_source(p.schema("g"), chunks, fail_at=fail_at), 2)


@pytest.mark.parametrize("missing", ["get_schema", "get_next"])
def test_a_stream_without_its_callbacks(producer, missing):
    p = producer
    stream = p.stream_source(p.schema("g"), [], missing=[missing])
    with pytest.raises(ValueError, match=exact("the Arrow stream is malformed: a missing "
                                               "callback")):
        column_x(stream, 1)


def test_a_schema_without_a_format(producer):
    p = producer
    schema = p.schema("g")
    schema.format = None
    with pytest.raises(ValueError, match=exact("an Arrow column has no format")):
        column_x(p.array_source(schema, p.array(1, [None, np.zeros(1)])), 1)


def test_a_stream_consumed_twice(producer):
    p = producer
    source = p.stream_source(p.schema("g"), [p.array(1, [None, np.array([1.0])])])
    assert column_x(source, 1) == [1.0]

    class Again:  # hands out the capsule already consumed
        def __arrow_c_stream__(self, requested_schema=None):
            return source.capsule

    with pytest.raises(ValueError, match=exact("the Arrow data was already consumed")):
        column_x(Again(), 1)
