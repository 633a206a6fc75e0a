"""Every accepted input kind: the file holds exactly the values given, or the call is refused
naming the column and the first row at fault."""

import importlib.util
import math
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvante
from korvante import Field
from pkgdata import exact

NODES = {"N": [1, 2]}
LONG_DOUBLE_IS_WIDER = np.finfo(np.longdouble).nmant > np.finfo(np.float64).nmant
wider_long_double = pytest.mark.skipif(not LONG_DOUBLE_IS_WIDER,
                                       reason="long double is float64 on this platform")


def installed(*modules: str) -> bool:
    return all(importlib.util.find_spec(module) is not None for module in modules)


def needs(*modules: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(not installed(*modules), reason=f"needs {', '.join(modules)}")


def links_with(column: Any) -> dict[str, Any]:
    return {"A": [1, 1, 2], "B": [2, 2, 1], "v": column}


def inexact(row: int, shown: str) -> str:
    return f'link column "v" holds {shown} in row {row}, which float64 cannot hold exactly'


# ---- each input kind, one value float64 holds and one it does not -----------------------------

def pandas_array(dtype: str) -> Callable[[list[Any]], Any]:
    def make(values: list[Any]) -> Any:
        import pandas as pd

        return pd.array(values, dtype=dtype)
    return make


def pandas_arrow(type_name: str) -> Callable[[list[Any]], Any]:
    def make(values: list[Any]) -> Any:
        import pandas as pd
        import pyarrow as pa

        return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, getattr(pa, type_name)())))
    return make


def arrow(type_name: str) -> Callable[[list[Any]], Any]:
    def make(values: list[Any]) -> Any:
        import pyarrow as pa

        return pa.array(values, getattr(pa, type_name)())
    return make


def polars(type_name: str) -> Callable[[list[Any]], Any]:
    def make(values: list[Any]) -> Any:
        import polars as pl

        return pl.Series(values, dtype=getattr(pl, type_name))
    return make


def objects(values: list[Any]) -> Any:
    return np.array(values, dtype=object)


def pandas_objects(values: list[Any]) -> Any:
    import pandas as pd

    return pd.Series(values, dtype=object)


def typed(dtype: Any) -> Callable[[list[Any]], Any]:
    return lambda values: np.array(values, dtype=dtype)


def long_doubles(values: list[Any]) -> Any:
    return np.array([np.longdouble(str(v)) for v in values])


def case(kind: str, make: Callable[[list[Any]], Any], held: list[Any], not_held: list[Any],
         shown: str, *marks: pytest.MarkDecorator) -> Any:
    """An input kind, how to make its column, values float64 holds, the same with one it does
    not (in row 2), and that value as the refusal shows it."""
    return pytest.param(make, held, not_held, shown, id=kind, marks=marks)


BIG = 2**53 + 1
HELD_AND_NOT = [
    case("list of ints and floats", list, [0.5, 1, 2**53], [0.5, 1, BIG], str(BIG)),
    case("list of ints beyond 64 bits", list, [1, -(2**53), 2], [1, 2, 2**70], str(2**70)),
    case("object array", objects, [0.5, 1, -(2**53)], [0.5, 1, -BIG], str(-BIG)),
    case("list of Decimals", list, [Decimal("0.5"), Decimal(7), Decimal("-2.75")],
         [Decimal("0.5"), Decimal(7), Decimal("0.1")], "Decimal('0.1')"),
    case("list of Fractions", list, [Fraction(1, 4), 1, 2.5], [Fraction(1, 4), 1, Fraction(1, 3)],
         "Fraction(1, 3)"),
    case("long double array", long_doubles, [0.5, 1, 2**53], [0.5, 1, "0.1"],
         "the long double 0.1", wider_long_double),
    case("int64 array", np.array, [1, 2, 2**53], [1, 2, BIG], str(BIG)),
    case("uint64 array", typed(np.uint64), [1, 2, 2**53], [1, 2, 2**64 - 1], str(2**64 - 1)),
    case("pandas Int64", pandas_array("Int64"), [1, None, -(2**53)], [1, None, -BIG], str(-BIG),
         needs("pandas")),
    case("pandas UInt64", pandas_array("UInt64"), [1, None, 2**53], [1, None, 2**64 - 1],
         str(2**64 - 1), needs("pandas")),
    case("pandas objects", pandas_objects, [Decimal("0.25"), None, 3],
         [Decimal("0.25"), None, Decimal("1.1")], "Decimal('1.1')", needs("pandas")),
    case("pandas int64[pyarrow]", pandas_arrow("int64"), [1, None, 2**53], [1, None, BIG],
         str(BIG), needs("pandas", "pyarrow")),
    case("pandas uint64[pyarrow]", pandas_arrow("uint64"), [1, None, 2**53], [1, None, 2**63],
         str(2**63), needs("pandas", "pyarrow")),
    case("Arrow int64", arrow("int64"), [1, None, -(2**53)], [1, None, -(2**63)], str(-(2**63)),
         needs("pyarrow")),
    case("Arrow uint64", arrow("uint64"), [1, None, 2**53], [1, None, BIG], str(BIG),
         needs("pyarrow")),
    case("polars Int64", polars("Int64"), [1, None, 2**53], [1, None, BIG], str(BIG),
         needs("polars")),
    case("polars UInt64", polars("UInt64"), [1, None, 2**53], [1, None, 2**64 - 1],
         str(2**64 - 1), needs("polars")),
]


@pytest.mark.parametrize("make, held, not_held, shown", HELD_AND_NOT)
def test_a_value_float64_cannot_hold_is_refused_naming_column_and_row(make, held, not_held,
                                                                       shown):
    network = korvante.Network(NODES, links_with(make(held)), null_to_nan=True)
    stored = korvante.read_network(network.to_bytes()).links["v"]
    expected = [math.nan if v is None else float(v) for v in held]
    assert np.array_equal(stored, expected, equal_nan=True)
    with pytest.raises(ValueError, match=exact(inexact(2, shown))):
        korvante.Network(NODES, links_with(make(not_held)), null_to_nan=True)


def test_identifiers_are_held_exactly_too():
    with pytest.raises(ValueError, match=exact(
            "node column \"N\" holds Decimal('2.0000000000000000001') in row 1, which float64 "
            "cannot hold exactly")):
        korvante.Network({"N": [Decimal(1), Decimal("2.0000000000000000001")]}, links_with([1] * 3))
    network = korvante.Network({"N": [Decimal(1), Fraction(4, 2)]}, links_with([1] * 3))
    assert network.nodes["N"].tolist() == [1, 2]


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_narrow_floats_widen_exactly(dtype):
    values = np.array([0.1, -3.3, 65504], dtype=dtype)
    stored = korvante.read_network(korvante.Network(NODES, links_with(values)).to_bytes())
    assert stored.links["v"].tolist() == [float(v) for v in values]


@needs("pyarrow", "polars")
@pytest.mark.parametrize("make, shown", [
    (lambda pa, pl: pa.array([Decimal("1.25")] * 3, pa.decimal128(10, 2)), "decimal128(10, 2)"),
    (lambda pa, pl: pa.array([Decimal("1.25")] * 3, pa.decimal256(40, 2)), "decimal256(40, 2)"),
    (lambda pa, pl: pl.Series([Decimal("1.25")] * 3, dtype=pl.Decimal(12, 3)), "decimal128(12, 3)"),
], ids=["decimal128", "decimal256", "polars"])
def test_arrow_decimals_are_refused_naming_their_type(make, shown):
    import polars as pl
    import pyarrow as pa

    with pytest.raises(TypeError, match=exact(
            f'link column "v" has type {shown}, whose values float64 holds only approximately; '
            "cast the column to float64 to store it rounded")):
        korvante.Network(NODES, links_with(make(pa, pl)))


# ---- random tables of every input kind ---------------------------------------------------------

INT64 = st.one_of(st.integers(-(2**53), 2**53), st.integers(-(2**63), 2**63 - 1),
                  st.sampled_from([2**53 + 1, 2**53 + 2, -(2**53) - 1, 2**63 - 1, -(2**63)]))
UINT64 = st.one_of(st.integers(0, 2**53), st.integers(0, 2**64 - 1),
                   st.sampled_from([2**53 + 1, 2**63, 2**64 - 1]))
PYTHON_INTS = st.one_of(INT64, st.integers(-(2**80), 2**80))
FLOATS = st.floats(width=64)
FLOAT32 = st.floats(width=32)
DECIMALS = st.one_of(
    st.decimals(min_value=-(10**20), max_value=10**20, allow_nan=False, allow_infinity=False),
    FLOATS.filter(math.isfinite).map(Decimal),
)
FRACTIONS = st.fractions(max_denominator=2**12).filter(lambda f: abs(f) < 2**60)
LONG_DOUBLES = st.builds(lambda a, b: np.longdouble(a) / b, st.integers(-(2**64), 2**64),
                         st.sampled_from([1, 2, 3, 10, 2**40]))
NUMBER_OBJECTS = st.one_of(PYTHON_INTS, FLOATS, DECIMALS, FRACTIONS)
# Values as the file keeps them: no trailing blanks or NULs, which a read drops.
TEXTS = st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\0"),
                max_size=20).map(lambda t: t.rstrip(" ")).filter(lambda t: len(t.encode()) <= 255)


@dataclass(frozen=True)
class ColumnType:
    values: st.SearchStrategy[Any]
    make: Callable[[list[Any]], Any]  # the column of the input kind, from values (None a null)
    nullable: bool = True
    strings: bool = False


@dataclass(frozen=True)
class InputKind:
    needs: tuple[str, ...]
    table: Callable[[dict[str, Any]], Any]  # the table of the input kind, from its columns
    types: dict[str, ColumnType]  # "ints" makes the structural columns


def pandas_frame(columns: dict[str, Any]) -> Any:
    import pandas as pd

    return pd.DataFrame(columns)


def polars_frame(columns: dict[str, Any]) -> Any:
    import polars as pl

    return pl.DataFrame(columns)


def arrow_table(columns: dict[str, Any]) -> Any:
    import pyarrow as pa

    return pa.table(columns)


KINDS = {
    "lists": InputKind((), dict, {
        "ints": ColumnType(PYTHON_INTS, list),
        "floats": ColumnType(FLOATS, list),
        "numbers": ColumnType(NUMBER_OBJECTS, list),
        "strings": ColumnType(TEXTS, list, strings=True),
    }),
    "numpy": InputKind((), dict, {
        "ints": ColumnType(INT64, typed(np.int64), nullable=False),
        "uints": ColumnType(UINT64, typed(np.uint64), nullable=False),
        "floats": ColumnType(FLOATS, typed(np.float64), nullable=False),
        "float32": ColumnType(FLOAT32, typed(np.float32), nullable=False),
        "long doubles": ColumnType(LONG_DOUBLES, typed(np.longdouble), nullable=False),
        "objects": ColumnType(NUMBER_OBJECTS, objects),
        "strings": ColumnType(TEXTS, typed(str), nullable=False, strings=True),
    }),
    "pandas": InputKind(("pandas",), pandas_frame, {
        "ints": ColumnType(INT64, typed(np.int64), nullable=False),
        "Int64": ColumnType(INT64, pandas_array("Int64")),
        "UInt64": ColumnType(UINT64, pandas_array("UInt64")),
        "floats": ColumnType(FLOATS, typed(np.float64), nullable=False),
        # pandas takes a NaN given to its nullable floats for a null
        "Float64": ColumnType(FLOATS.filter(lambda f: f == f), pandas_array("Float64")),
        "objects": ColumnType(NUMBER_OBJECTS, objects),
        "strings": ColumnType(TEXTS, objects, strings=True),
        "string": ColumnType(TEXTS, pandas_array("string"), strings=True),
    }),
    "pandas on Arrow": InputKind(("pandas", "pyarrow"), pandas_frame, {
        "ints": ColumnType(INT64, pandas_arrow("int64")),
        "uints": ColumnType(UINT64, pandas_arrow("uint64")),
        "floats": ColumnType(FLOATS, pandas_arrow("float64")),
        "float32": ColumnType(FLOAT32, pandas_arrow("float32")),
        "strings": ColumnType(TEXTS, pandas_arrow("string"), strings=True),
        "large strings": ColumnType(TEXTS, pandas_arrow("large_string"), strings=True),
    }),
    "polars": InputKind(("polars",), polars_frame, {
        "ints": ColumnType(INT64, polars("Int64")),
        "uints": ColumnType(UINT64, polars("UInt64")),
        "floats": ColumnType(FLOATS, polars("Float64")),
        "float32": ColumnType(FLOAT32, polars("Float32")),
        "strings": ColumnType(TEXTS, polars("String"), strings=True),
    }),
    "pyarrow": InputKind(("pyarrow",), arrow_table, {
        "ints": ColumnType(INT64, arrow("int64")),
        "uints": ColumnType(UINT64, arrow("uint64")),
        "floats": ColumnType(FLOATS, arrow("float64")),
        "float32": ColumnType(FLOAT32, arrow("float32")),
        "strings": ColumnType(TEXTS, arrow("string"), strings=True),
        "large strings": ColumnType(TEXTS, arrow("large_string"), strings=True),
    }),
}


@dataclass
class Drawn:
    columns: dict[str, tuple[ColumnType, list[Any]]]  # the fields: their type and values
    rows: int
    null_to_nan: bool
    null_to_empty: bool


@st.composite
def drawn_links(draw: Any, kind: InputKind) -> Drawn:
    rows = draw(st.integers(0, 8))
    columns = {}
    for i in range(draw(st.integers(1, 3))):
        column_type = draw(st.sampled_from(sorted(kind.types.items())))[1]
        values = draw(st.lists(column_type.values, min_size=rows, max_size=rows))
        if column_type.nullable and rows:
            nulls = draw(st.lists(st.booleans(), min_size=rows, max_size=rows))
            nulls[-1] = nulls[-1] and not all(nulls)  # a column of nulls alone shows no type
            values = [None if null else v for v, null in zip(values, nulls)]
        columns[f"f{i}"] = (column_type, values)
    return Drawn(columns, rows, draw(st.booleans()), draw(st.booleans()))


def held(value: Any) -> bool:
    """Whether a value is one the file must take: integers up to 2**53 in magnitude, every
    float of at most 64 bits, other numbers when float64 holds them exactly."""
    if isinstance(value, (int, np.integer)):
        return abs(int(value)) <= 2**53
    if isinstance(value, float):
        return True
    return Fraction(*value.as_integer_ratio()) == Fraction(float(value))


def shown(value: Any) -> str:
    if isinstance(value, (int, np.integer)):
        return str(value)
    if isinstance(value, np.floating):
        return f"the long double {value}"
    return repr(value)


def refusal(drawn: Drawn) -> str | None:
    """The message of the first column at fault, if any: a null not asked for, then a value
    float64 cannot hold."""
    for name, (column_type, values) in drawn.columns.items():
        nulls = [row for row, value in enumerate(values) if value is None]
        if nulls and column_type.strings and not drawn.null_to_empty:
            return (f'link column "{name}" has a null in row {nulls[0]}; pass null_to_empty=True '
                    "to store nulls as empty strings")
        if nulls and not column_type.strings and not drawn.null_to_nan:
            return (f'link column "{name}" has a null in row {nulls[0]}; pass null_to_nan=True '
                    "to store nulls as NaN")
        for row, value in enumerate(values):
            if not column_type.strings and value is not None and not held(value):
                return (f'link column "{name}" holds {shown(value)} in row {row}, which float64 '
                        "cannot hold exactly")
    return None


def stored_as_given(stored: float, given: float) -> bool:
    """The writer keeps a float64 as it is, except a positive one within 1e-9 of a decimal of
    up to four places, below 2**32 of its last place, which it stores as that decimal."""
    if math.isnan(given):
        return math.isnan(stored)
    return stored == given or (0 < given < 2**32 and abs(stored - given) < 1e-9)


@pytest.mark.parametrize("kind", [pytest.param(name, marks=needs(*kind.needs))
                                  for name, kind in KINDS.items()])
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_the_file_holds_what_was_given_or_the_call_is_refused(kind, data):
    input_kind = KINDS[kind]
    drawn = data.draw(drawn_links(input_kind))
    ids = input_kind.types["ints"].make
    links = input_kind.table({"A": ids([1] * drawn.rows), "B": ids([2] * drawn.rows),
                              **{name: column_type.make(values)
                                 for name, (column_type, values) in drawn.columns.items()}})
    options = dict(null_to_nan=drawn.null_to_nan, null_to_empty=drawn.null_to_empty)
    expected_refusal = refusal(drawn)
    if expected_refusal is not None:
        with pytest.raises(ValueError, match=exact(expected_refusal)):
            korvante.Network(NODES, links, **options)
        return
    back = korvante.read_network(korvante.Network(NODES, links, **options).to_bytes()).links
    for name, (column_type, values) in drawn.columns.items():
        stored = back[name].tolist()
        if column_type.strings:
            assert stored == ["" if v is None else v for v in values]
        else:
            given = [math.nan if v is None else float(v) for v in values]
            assert all(map(stored_as_given, stored, given)), (stored, values)


# ---- blank strings -----------------------------------------------------------------------------

def test_null_strings_become_empty_only_when_asked():
    links = links_with(["x", None, "z"])
    with pytest.raises(ValueError, match=exact(
            'link column "v" has a null in row 1; pass null_to_empty=True to store nulls as '
            "empty strings")):
        korvante.Network(NODES, links)
    network = korvante.Network(NODES, links, null_to_empty=True)
    assert network.links["v"].tolist() == ["x", "", "z"]
    assert network.links.fields[-1] == Field("v", "string", 1)


@needs("pyarrow")
def test_null_arrow_strings_become_empty_whatever_bytes_they_keep():
    import pyarrow as pa

    # Row 1 is null but its offsets still span "bc", which Arrow allows.
    strings = pa.Array.from_buffers(pa.string(), 3, [
        pa.py_buffer(np.packbits([1, 0, 1], bitorder="little")),
        pa.py_buffer(np.array([0, 1, 3, 4], np.int32)), pa.py_buffer(b"abcd")])
    assert korvante.Network(NODES, links_with(strings), null_to_empty=True).links["v"].tolist() \
        == ["a", "", "d"]
    declared = [Field("v", "string", 5)]
    network = korvante.Network(NODES, links_with(pa.nulls(3)), link_fields=declared,
                               null_to_empty=True)
    assert network.links["v"].tolist() == ["", "", ""] and network.links.fields[-1] == declared[0]
    with pytest.raises(ValueError, match=exact(
            'link column "v" has a null in row 0; pass null_to_empty=True to store nulls as '
            "empty strings")):
        korvante.Network(NODES, links_with(pa.nulls(3)), link_fields=declared)


@needs("pandas")
def test_blank_csv_cells_read_by_pandas(tmp_path):
    import pandas as pd

    path = tmp_path / "links.csv"
    path.write_text("A,B,street,lanes\n1,2,High Street,2\n2,1,,\n")
    frame = pd.read_csv(path)
    with pytest.raises(ValueError, match=r'link column "street" has a null in row 1; pass '
                                         r"null_to_empty=True"):
        korvante.Network(NODES, frame)
    out = tmp_path / "out.net"
    korvante.write_network(out, NODES, frame, null_to_empty=True)
    links = korvante.read_network(out).links
    assert links["street"].tolist() == ["High Street", ""]
    assert links["lanes"][0] == 2 and math.isnan(links["lanes"][1])


# ---- pandas columns held by Arrow --------------------------------------------------------------

@needs("pandas", "pyarrow")
@pytest.mark.parametrize("options", [{}, {"engine": "pyarrow"}], ids=["c engine", "pyarrow engine"])
def test_a_frame_read_with_the_pyarrow_backend_gives_the_numpy_backed_result(tmp_path, options):
    import pandas as pd

    path = tmp_path / "links.csv"
    path.write_text("A,B,street,lanes,speed,big\n1,2,High Street,2,50.5,9007199254740992\n"
                    "2,1,,,,-9007199254740992\n1,1,Quay,1,nan,0\n")
    kept = dict(null_to_nan=True, null_to_empty=True)
    by_numpy = korvante.Network(NODES, pd.read_csv(path, **options), **kept)
    by_arrow = korvante.Network(NODES, pd.read_csv(path, dtype_backend="pyarrow", **options),
                                **kept)
    assert by_arrow.to_bytes() == by_numpy.to_bytes()
    assert by_arrow.links["street"].tolist() == ["High Street", "", "Quay"]


@needs("pandas", "pyarrow")
def test_pandas_arrow_dtypes_give_the_numpy_backed_result():
    import pandas as pd
    import pyarrow as pa

    def arrow_backed(values, type):
        return pd.Series(values, dtype=pd.ArrowDtype(type))

    texts = ["Main", "Station Road", "é"]
    by_arrow = pd.DataFrame({
        "A": arrow_backed([1, 1, 2], pa.int32()), "B": arrow_backed([2, 2, 1], pa.uint64()),
        "utf8": arrow_backed(texts, pa.string()),
        "large": arrow_backed(texts, pa.large_string()),
        "dictionary": arrow_backed(texts, pa.dictionary(pa.int8(), pa.string())),
        "floats": arrow_backed([0.5, None, 2.0], pa.float32()),
        "ints": arrow_backed([1, None, -(2**53)], pa.int64()),
        "flags": arrow_backed([True, None, False], pa.bool_()),
    })
    by_numpy = pd.DataFrame({
        "A": [1, 1, 2], "B": [2, 2, 1], "utf8": texts, "large": texts, "dictionary": texts,
        "floats": pd.array([0.5, None, 2.0], dtype="Float32"),
        "ints": pd.array([1, None, -(2**53)], dtype="Int64"),
        "flags": pd.array([True, None, False], dtype="boolean"),
    })
    expected = korvante.Network(NODES, by_numpy, null_to_nan=True).to_bytes()
    assert korvante.Network(NODES, by_arrow, null_to_nan=True).to_bytes() == expected
    with pytest.raises(ValueError, match=exact('link column "floats" has a null in row 1; pass '
                                               "null_to_nan=True to store nulls as NaN")):
        korvante.Network(NODES, by_arrow)
    with pytest.raises(TypeError, match=exact('link column "t" has type timestamp; a network '
                                              "file holds numeric and string fields only")):
        korvante.Network(NODES, by_arrow.assign(t=arrow_backed([0, 1, 2], pa.timestamp("s"))),
                         null_to_nan=True)
