"""CSV tables written and read back exactly: with pyarrow's CSV reader and writer when pyarrow is
installed, with the csv module otherwise. Either way reads what the other wrote.

Both write the same bytes: numbers in the shortest form that reads back as the same float64
(whole numbers without a fractional part), NaN as ``nan`` (``-nan`` when its sign bit is set;
a format may ask for another spelling)
and the infinities as ``inf`` and ``-inf``; the column names and every string quoted, UTF-8;
lines ending in a line feed. When reading, every column comes as text first; ``numbers`` then parses
a column, with a blank cell as NaN.
"""

from __future__ import annotations

import csv
import decimal
import math
import re
from collections.abc import Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .._tables.strings import StringColumn
from .._tables.table import Column, Table, repeated

# Python's float() also takes blanks around a number, underscores between digits and digits of
# other scripts, which pyarrow's parser refuses: both ways refuse them.
LENIENT_NUMBER = re.compile(r"[\s_]|[^\x00-\x7f]")


def number_text(value: float, nan: str = "nan") -> str:
    """The shortest text that reads back as the same float64, written as pyarrow's CSV writer
    writes it, so that a table is the same file whichever writer wrote it: plain decimals for
    magnitudes from 1e-6 up to 1e10, otherwise one digit before the point and an exponent with
    its sign and no leading zeros (1e-7, 1.5e+10). A NaN is ``nan`` (another format may spell it
    otherwise), ``-nan`` with its sign bit set."""
    if value != value:
        return "-nan" if math.copysign(1.0, value) < 0 else nan
    if value in (math.inf, -math.inf):
        return "inf" if value > 0 else "-inf"
    sign, digits, exponent = decimal.Decimal(repr(value)).normalize().as_tuple()
    assert isinstance(exponent, int)
    mantissa = "".join(map(str, digits))
    scientific = len(digits) + exponent - 1
    if value == 0 or -7 < scientific < 10:
        text = f"{decimal.Decimal(repr(abs(value))).normalize():f}"
    else:
        point = f"{mantissa[0]}.{mantissa[1:]}" if len(mantissa) > 1 else mantissa
        text = f"{point}e{scientific:+d}"
    return ("-" if sign else "") + text


def quoted(text: str) -> str:
    """A string cell as pyarrow's CSV writer writes every one: quoted, quotes doubled."""
    return '"' + text.replace('"', '""') + '"'


def header(path: str) -> list[str]:
    """The column names of a CSV file, refused when missing or repeated."""
    with open(path, newline="", encoding="utf-8-sig") as handle:
        names = next(csv.reader(handle), None)
    if not names:
        raise ValueError(f"{path} is empty: a CSV table starts with a row of column names")
    twice = repeated(names)
    if twice is not None:
        raise ValueError(f"{path} has the column {twice!r} twice")
    return names


def first_non_number(texts: Sequence[str]) -> int:
    """The row of the first cell that is neither blank nor a number (the slow path of errors)."""
    for row, text in enumerate(texts):
        if text and (LENIENT_NUMBER.search(text) or not is_number(text)):
            return row
    return -1


def is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


class PlainCsv:
    """The csv module: no dependency, about ten times as slow as pyarrow."""

    def write(self, path: str, names: list[str], columns: list[Column],
              nan: str = "nan") -> None:
        texts = [self.texts_of(column, nan) for column in columns]
        with open(path, "w", newline="", encoding="utf-8") as handle:
            handle.write(",".join(map(quoted, names)) + "\n")
            handle.writelines(",".join(row) + "\n" for row in zip(*texts))

    @staticmethod
    def texts_of(column: Column, nan: str = "nan") -> list[str]:
        if isinstance(column, StringColumn):
            return list(map(quoted, column.to_objects().tolist()))
        if column.dtype.kind == "f":
            return [number_text(value, nan) for value in column.tolist()]
        if column.dtype.kind == "b":
            return ["true" if value else "false" for value in column.tolist()]
        return list(map(str, column.tolist()))

    def read(self, path: str, names: list[str], wanted: list[str]) -> dict[str, list[str]]:
        """The wanted columns of the table, each as a list of its cells' text."""
        with open(path, newline="", encoding="utf-8-sig") as handle:
            reader = csv.reader(handle)
            next(reader)
            rows = list(reader)
        if set(map(len, rows)) - {len(names)}:
            rows = [row for row in rows if row]  # blank lines
            for number, row in enumerate(rows):
                if len(row) != len(names):
                    raise ValueError(f"{path}, row {number}: {len(row)} values where the header "
                                     f"names {len(names)} columns")
        columns = list(zip(*rows)) if rows else [() for _ in names]
        return {name: list(column) for name, column in zip(names, columns) if name in wanted}

    @staticmethod
    def numbers(texts: list[str]) -> npt.NDArray[np.float64] | None:
        try:
            values = np.fromiter(map(float, texts), np.float64, len(texts))
        except ValueError:  # a blank cell (NaN), or a cell that is not a number
            try:
                values = np.fromiter((float(t) if t else math.nan for t in texts), np.float64,
                                     len(texts))
            except ValueError:
                return None
        return None if LENIENT_NUMBER.search("".join(texts)) else values

    @staticmethod
    def to_list(texts: list[str]) -> list[str]:
        return texts


class ArrowCsv:
    """pyarrow's CSV reader and writer, multithreaded."""

    def __init__(self, pa: Any) -> None:
        import pyarrow.compute as pc
        import pyarrow.csv as pacsv

        self.pa, self.pc, self.pacsv = pa, pc, pacsv

    def write(self, path: str, names: list[str], columns: list[Column],
              nan: str = "nan") -> None:
        if any(isinstance(column, np.ndarray) and column.dtype.kind == "f"
               and (np.isnan(column) & (np.signbit(column) | (nan != "nan"))).any()
               for column in columns):
            # pyarrow writes every NaN as "nan"; the csv module writes the same bytes otherwise,
            # keeps the sign of these as "-nan", and spells them as the format asks.
            PlainCsv().write(path, names, columns, nan)
            return
        self.pacsv.write_csv(self.pa.table(Table._make(dict(zip(names, columns)))), path)

    def read(self, path: str, names: list[str], wanted: list[str]) -> dict[str, Any]:
        pa, pacsv = self.pa, self.pacsv
        try:
            table = pacsv.read_csv(
                path,
                parse_options=pacsv.ParseOptions(newlines_in_values=True),
                convert_options=pacsv.ConvertOptions(
                    column_types={name: pa.string() for name in names},
                    include_columns=wanted,
                    null_values=[],
                    strings_can_be_null=False,
                    quoted_strings_can_be_null=False,
                ),
            )
        except pa.ArrowInvalid as error:
            raise ValueError(f"{path}: {error}") from None
        return {name: table.column(name) for name in wanted}

    def numbers(self, texts: Any) -> npt.NDArray[np.float64] | None:
        pa, pc = self.pa, self.pc
        blank = pc.equal(texts, "")
        try:
            values = pc.cast(pc.if_else(blank, pa.scalar(None, pa.string()), texts), pa.float64())
        except pa.ArrowInvalid:
            return None
        result: npt.NDArray[np.float64] = values.to_numpy()  # nulls (blanks) come as NaN
        return result

    @staticmethod
    def to_list(texts: Any) -> list[str]:
        result: list[str] = texts.to_pylist()
        return result


Backend = Union[PlainCsv, ArrowCsv]


def numbers_or_error(csv: Backend, texts: Any, file: str, column: str) -> npt.NDArray[np.float64]:
    """A column that must hold numbers (a blank cell is NaN), or an error naming its first cell
    that is not one."""
    values = csv.numbers(texts)
    if values is None:
        cells = csv.to_list(texts)
        row = first_non_number(cells)
        raise ValueError(f"{file} column {column!r} holds {cells[row]!r} in row {row}, which is "
                         "not a number")
    return values


def backend() -> Backend:
    """pyarrow's CSV when it is installed, the csv module otherwise."""
    try:
        import pyarrow
    except ImportError:
        return PlainCsv()
    return ArrowCsv(pyarrow)
