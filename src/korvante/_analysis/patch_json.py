"""A patch as a file: JSON that a person can read, review in a version history and write by hand.

The file holds one edit a line, keyed by the tables' keys. Numbers are written exactly: whole
numbers below 2**53 without a fractional part, other finite numbers in the shortest form that
reads back as the same float64 (-0.0 keeps its sign), and what JSON has no number for as a
string: "NaN", "-NaN", "Infinity", "-Infinity", and "NaN(0x...)" with the 64 bits of any other
NaN. Strings are UTF-8 as they are. Every mistake of a file is refused with a ValueError naming
the file and the place (``edits.links[3].set.capacity``). patch.schema.json, beside this module,
describes the same format for other tools; the checks here are the ones that count.
"""

from __future__ import annotations

import functools
import json
import math
import os
import re
import struct
from collections.abc import Callable, Iterator
from importlib import resources
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt

from .._network.outputs import replace_file
from .._network.sources import str_path
from .._tables.convert import MAX_ID, MAX_STRING_BYTES, check_field_name
from .._tables.keys import KEY_COLUMNS, TableName
from .._tables.strings import StringColumn
from .._tables.table import Field
from .patch import (
    ACTIONS,
    ADD,
    HEADER_NAMES,
    LOOKUPS,
    REMOVE,
    SET,
    TABLES,
    Cells,
    Declaration,
    HeaderValue,
    Patch,
    TableEdits,
    Values,
)

FORMAT = "korvante-patch"
VERSION = 1
SCHEMA_FILE = "patch.schema.json"
LOOKUP_SHAPE = (9, 99)
EXACT_INTEGER = 2**53
Value = Any  # a value as the file gives it, then as a header value, a number or a string

# ---- numbers ------------------------------------------------------------------------------------

NAN_BITS = 0x7FF8000000000000
SPELLED = {"NaN": NAN_BITS, "-NaN": NAN_BITS | 1 << 63, "Infinity": 0x7FF0000000000000,
           "-Infinity": 0xFFF0000000000000}
SPELLING = {bits: text for text, bits in SPELLED.items()}
OTHER_NAN = re.compile(r"NaN\(0x([0-9a-f]{16})\)")
EXPONENT = 0x7FF0000000000000
MANTISSA = (1 << 52) - 1


def bits_of(value: float) -> int:
    result: int = struct.unpack("<Q", struct.pack("<d", value))[0]
    return result


def float_of(bits: int) -> float:
    result: float = struct.unpack("<d", struct.pack("<Q", bits))[0]
    return result


def number_json(value: float) -> str:
    """A float64 as the file writes it, exactly: a JSON number, or a string for what JSON has
    no number for."""
    if math.isfinite(value):
        if value.is_integer() and abs(value) < EXACT_INTEGER and (value or math.copysign(
                1.0, value) > 0):
            return str(int(value))
        return repr(value)
    return f'"{spelled(value)}"'


def spelled(value: float) -> str:
    """A float64 that JSON has no number for, as the text that names it exactly."""
    bits = bits_of(value)
    return SPELLING.get(bits) or f"NaN(0x{bits:016x})"


def spelled_number(text: str) -> float | None:
    """The float64 a string of the file spells ("NaN", "Infinity", ...), or None."""
    bits = SPELLED.get(text)
    if bits is not None:
        return float_of(bits)
    match = OTHER_NAN.fullmatch(text)
    if match is None:
        return None
    bits = int(match[1], 16)
    return float_of(bits) if bits & EXPONENT == EXPONENT and bits & MANTISSA else None


def value_json(value: Any) -> str:
    """A value of a header, a cell or a field, as the file writes it."""
    if isinstance(value, float):
        return number_json(value)
    return json.dumps(value, ensure_ascii=False)


def shown(value: Any) -> str:
    """A value in a message: numbers as the file spells them, texts quoted."""
    if isinstance(value, float):
        return number_json(value).strip('"')
    return repr(value)


def declaration_json(declared: Field) -> str:
    if declared.type == "numeric":
        return "numeric"
    return "string" if declared.max_size is None else f"string[{declared.max_size}]"


# ---- writing ------------------------------------------------------------------------------------

def block(name: str, items: list[str], brackets: str, indent: str) -> str:
    """``"name": [`` then the items, one a line, then ``]``."""
    opening, closing = brackets[0], brackets[1]
    if not items:
        return f"{indent}{json.dumps(name)}: {opening}{closing}"
    inner = indent + "  "
    return (f"{indent}{json.dumps(name)}: {opening}\n"
            + ",\n".join(inner + item for item in items) + f"\n{indent}{closing}")


def patch_text(patch: Patch) -> str:
    parts = [f'  "format": "{FORMAT}"', f'  "version": {VERSION}',
             f"  \"name\": {json.dumps(patch.name, ensure_ascii=False)}"]
    if patch.description is not None:
        parts.append(f"  \"description\": {json.dumps(patch.description, ensure_ascii=False)}")
    if patch._header:
        parts.append(block("header", [
            f"{json.dumps(name)}: "
            f"{changed(value_json(new), None if old is None else value_json(old))}"
            for name, (old, new) in patch._header.items()], "{}", "  "))
    if len(patch._lookups):
        parts.append(block("lookups", list(cell_lines(patch._lookups)), "[]", "  "))
    tables = [t for t in TABLES if patch._edits(t).declared]
    if tables:
        parts.append(block("fields", [
            block(t, [f"{json.dumps(name, ensure_ascii=False)}: {field_json(*declared)}"
                      for name, declared in patch._edits(t).declared.items()], "{}", "    ")[4:]
            for t in tables], "{}", "  "))
    tables = [t for t in TABLES if len(patch._edits(t))]
    if tables:
        parts.append(block("edits", [block(t, edit_lines(patch._edits(t)), "[]", "    ")[4:]
                                     for t in tables], "{}", "  "))
    return "{\n" + ",\n".join(parts) + "\n}\n"


def field_json(old: Field | None, new: Field | None) -> str:
    if old is None and new is not None:
        return f'{{"add": "{declaration_json(new)}"}}'
    if new is None and old is not None:
        return f'{{"remove": "{declaration_json(old)}"}}'
    assert old is not None and new is not None
    if old == new:
        return f'"{declaration_json(new)}"'
    return f'{{"old": "{declaration_json(old)}", "new": "{declaration_json(new)}"}}'


def changed(new: str, old: str | None) -> str:
    """A changed value as the file writes it: the new value, or [old, new] where the old one is
    to be checked."""
    return new if old is None else f"[{old}, {new}]"


def cell_lines(cells: Cells) -> Iterator[str]:
    for table, row, column, new, old, checked in zip(
            cells.table.tolist(), cells.row.tolist(), cells.column.tolist(), cells.new.tolist(),
            cells.old.tolist(), cells.checked.tolist()):
        value = changed(number_json(new), number_json(old) if checked else None)
        yield (f'{{"table": "{LOOKUPS[table]}", "row": {row}, "column": {column}, '
               f'"set": {value}}}')


def value_texts(values: Values) -> list[str]:
    if isinstance(values.value, StringColumn):
        return [json.dumps(v, ensure_ascii=False) for v in values.value.to_objects().tolist()]
    return number_texts(values.value)


def number_texts(values: npt.NDArray[np.float64]) -> list[str]:
    """number_json of each value; whole numbers, the most common, converted all at once."""
    with np.errstate(invalid="ignore"):
        whole = ((np.abs(values) < EXACT_INTEGER) & (values == np.trunc(values))
                 & ~((values == 0) & np.signbit(values)))
    texts = np.empty(len(values), dtype=object)
    texts[whole] = values[whole].astype(np.int64).astype(str)
    others = np.flatnonzero(~whole)
    texts[others] = [number_json(v) for v in values[others].tolist()]
    result: list[str] = texts.tolist()
    return result


def grouped(edits: TableEdits, numbers: Values, strings: Values) -> list[dict[int, str]]:
    """For each edit, the text of each of its values of one side, by field."""
    edit = np.concatenate([numbers.edit, strings.edit])
    field = np.concatenate([numbers.field, strings.field])
    texts = value_texts(numbers) + value_texts(strings)
    order = np.lexsort((field, edit))
    result: list[dict[int, str]] = [{} for _ in range(len(edits))]
    for at, code, position in zip(edit[order].tolist(), field[order].tolist(), order.tolist()):
        result[at][code] = texts[position]
    return result


def edit_lines(edits: TableEdits) -> list[str]:
    names = [json.dumps(name, ensure_ascii=False) for name in edits.fields]
    new = grouped(edits, edits.new_numbers, edits.new_strings)
    old = grouped(edits, edits.old_numbers, edits.old_strings)
    key_names = KEY_COLUMNS[edits.table]
    keys = [edits.keys[k].tolist() for k in key_names]
    lines = []
    for i, (nth, action) in enumerate(zip(edits.nth.tolist(), edits.action.tolist())):
        parts = [f'"{k}": {column[i]}' for k, column in zip(key_names, keys)]
        if nth:
            parts.append(f'"nth": {nth + 1}')
        verb = ACTIONS[action]
        if action == SET:
            values = {code: changed(text, old[i].get(code)) for code, text in new[i].items()}
        else:
            values = new[i] if action == ADD else old[i]
        text = ", ".join(f"{names[code]}: {value}" for code, value in values.items())
        parts.append(f'"{verb}": ' + ("true" if action == REMOVE and not values
                                      else f"{{{text}}}"))
        lines.append("{" + ", ".join(parts) + "}")
    return lines


def write_patch(patch: Patch, path: str | os.PathLike[str]) -> None:
    text = patch_text(patch)

    def write(temporary: str) -> None:
        with open(temporary, "w", encoding="utf-8", newline="\n") as file:
            file.write(text)

    replace_file(str_path(path, "path"), write)


# ---- reading ------------------------------------------------------------------------------------

def json_schema() -> dict[str, Any]:
    """The JSON Schema of the patch file, as shipped with the package."""
    text = resources.files(__package__).joinpath(SCHEMA_FILE).read_text("utf-8")
    result: dict[str, Any] = json.loads(text)
    return result


class PatchFileError(ValueError):
    """A mistake in a patch file, at a place of it."""


def read_patch(path: str | os.PathLike[str], /) -> Patch:
    """The patch of a file that ``Patch.write`` wrote, or one written by hand (see the guide).

    A mistake (malformed JSON, an unknown key, a value of the wrong type, a missing part, a
    field used but not declared, a row edited twice) is refused with a ValueError naming the
    file and the place, such as ``edits.links[3].set.capacity``.
    """
    file = str_path(path, "path")
    with open(file, "rb") as handle:
        data = handle.read()
    return patch_from_bytes(data, file)


def patch_from_bytes(data: bytes, file: str) -> Patch:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"{file}: not UTF-8 text (byte {error.start})") from None
    try:
        document = json.loads(text, object_pairs_hook=unique_keys, parse_constant=no_constant)
    except json.JSONDecodeError as error:
        raise ValueError(f"{file}: not JSON: {error.msg} (line {error.lineno}, column "
                         f"{error.colno})") from None
    except PatchFileError as error:
        raise ValueError(f"{file}: {error}") from None
    return Reader(file).patch(document)


def unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result = dict(pairs)
    if len(result) < len(pairs):
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise PatchFileError(f"an object gives the key {key!r} twice")
            seen.add(key)
    return result


def no_constant(name: str) -> NoReturn:
    raise PatchFileError(f"{name} is not JSON; a patch spells it as the string \"{name}\"")


def kind_of(value: Any) -> str:
    """What a JSON value is, as messages name it."""
    if value is None or isinstance(value, bool):
        return json.dumps(value)
    return {int: "a number", float: "a number", str: "a string",
            list: "an array", dict: "an object"}.get(type(value), type(value).__name__)


class Reader:
    """Checks a parsed patch file, part by part, naming the place of each mistake."""

    def __init__(self, file: str) -> None:
        self.file = file
        self.keys: dict[tuple[tuple[str, ...], tuple[str, ...]], set[str]] = {}

    def allowed(self, required: tuple[str, ...], optional: tuple[str, ...]) -> set[str]:
        """The keys an object may hold (a set made once per kind of object)."""
        found = self.keys.get((required, optional))
        if found is None:
            found = self.keys[required, optional] = {*required, *optional}
        return found

    def refuse(self, place: str, problem: str) -> NoReturn:
        raise ValueError(f"{self.file}: {place}: {problem}")

    def object(self, value: Any, place: str, required: tuple[str, ...],
               optional: tuple[str, ...]) -> dict[str, Any]:
        if not isinstance(value, dict):
            self.refuse(place, f"must be an object, not {kind_of(value)}")
        if value.keys() <= self.allowed(required, optional) and all(k in value for k in required):
            return value
        missing = [key for key in required if key not in value]
        if missing:
            self.refuse(place, f"lacks {missing[0]!r}")
        unknown = [key for key in value if key not in required and key not in optional]
        if unknown:
            known = ", ".join(map(repr, required + optional))
            self.refuse(place, f"has the unknown key {unknown[0]!r} (it may hold {known})")
        return value

    def text(self, value: Any, place: str) -> str:
        if not isinstance(value, str):
            self.refuse(place, f"must be a string, not {kind_of(value)}")
        return value

    def integer(self, value: Any, place: str, low: int, high: int) -> int:
        if type(value) is int and low <= value <= high:
            return value
        if isinstance(value, float) and value.is_integer():
            value = int(value)  # 2.0 is a whole number, as JSON Schema has it
        if not isinstance(value, int) or isinstance(value, bool):
            self.refuse(place, "must be a whole number, not "
                               + (repr(value) if isinstance(value, float) else kind_of(value)))
        if not low <= value <= high:
            self.refuse(place, f"must be from {low} to {high} (got {value})")
        return value

    def number(self, value: Any, place: str) -> float:
        if type(value) is float and value - value == 0:  # finite
            return value
        if type(value) is int and -EXACT_INTEGER <= value <= EXACT_INTEGER:
            return float(value)
        if isinstance(value, str):
            spelled = spelled_number(value)
            if spelled is None:
                self.refuse(place, f"must be a number, or \"NaN\", \"-NaN\", \"Infinity\" or "
                                   f"\"-Infinity\", not the string {value!r}")
            return spelled
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.refuse(place, f"must be a number, not {kind_of(value)}")
        if isinstance(value, int):
            try:
                number = float(value)
            except OverflowError:
                number = math.inf
            if number != value:
                self.refuse(place, f"{value} is not a float64 (the nearest is {number!r}); "
                                   "write that, or a decimal")
            return number
        if not math.isfinite(value):
            self.refuse(place, "is beyond float64's range; write \"Infinity\" or \"-Infinity\" "
                               "for an infinity")
        return value

    def string(self, value: Any, place: str, declared: Field) -> str:
        if not isinstance(value, str):
            self.refuse(place, f"must be a string (the field is {declaration_json(declared)}), "
                               f"not {kind_of(value)}")
        try:
            size = len(value.encode("utf-8"))
        except UnicodeEncodeError:
            self.refuse(place, f"{value!r} is not valid UTF-8 (a lone surrogate)")
        limit = declared.max_size or MAX_STRING_BYTES
        if size > limit:
            self.refuse(place, f"{value!r} takes {size} bytes (UTF-8), more than the "
                               f"{limit} of {declaration_json(declared)}")
        return value

    # ---- parts ----------------------------------------------------------------------------------

    def patch(self, document: Any) -> Patch:
        top = self.object(document, "the file", ("format", "version", "name"),
                          ("description", "header", "lookups", "fields", "edits"))
        if top["format"] != FORMAT:
            self.refuse("format", f"must be {FORMAT!r} (got {top['format']!r})")
        version = self.integer(top["version"], "version", 1, 2**31)
        if version > VERSION:
            self.refuse("version", f"is {version}: the file was written by a newer korvante, "
                                   f"which this one (patch version {VERSION}) cannot read")
        name = self.text(top["name"], "name")
        if not name:
            self.refuse("name", "must not be empty")
        description = top.get("description")
        if description is not None:
            self.text(description, "description")
        fields = self.object(top.get("fields", {}), "fields", (), TABLES)
        edits = self.object(top.get("edits", {}), "edits", (), TABLES)
        declared = {t: self.declarations(fields.get(t, {}), f"fields.{t}", t) for t in TABLES}
        nodes = self.edits(edits.get("nodes", []), "nodes", declared["nodes"], None)
        links = self.edits(edits.get("links", []), "links", declared["links"], nodes)
        return Patch._make(name, description, self.header(top.get("header", {})),
                           self.lookups(top.get("lookups", [])), nodes, links)

    def header(self, value: Any) -> dict[str, tuple[HeaderValue | None, HeaderValue]]:
        header = self.object(value, "header", (), HEADER_NAMES)
        result: dict[str, tuple[HeaderValue | None, HeaderValue]] = {}
        for name in HEADER_NAMES:
            if name in header:
                result[name] = self.change(header[name], f"header.{name}",
                                           functools.partial(self.header_value, name=name))
        return result

    def change(self, value: Any, place: str,
               parse: Callable[[Any, str], Value]) -> tuple[Value | None, Value]:
        """A changed value: the new value, or [old, new] (the old one to be checked)."""
        if not isinstance(value, list):
            return None, parse(value, place)
        if len(value) != 2:
            self.refuse(place, f"must be a value, or [old, new] (got an array of {len(value)})")
        return parse(value[0], f"{place}[0]"), parse(value[1], f"{place}[1]")

    def header_value(self, value: Any, place: str, name: str) -> HeaderValue:
        if name == "zones":
            return self.integer(value, place, 0, 2**31 - 1)
        if name == "left_drive":
            if not isinstance(value, bool):
                self.refuse(place, f"must be true or false, not {kind_of(value)}")
            return value
        return self.text(value, place)

    def lookups(self, value: Any) -> Cells:
        if not isinstance(value, list):
            self.refuse("lookups", f"must be an array, not {kind_of(value)}")
        columns: dict[str, list[Any]] = {k: [] for k in ("table", "row", "column", "new", "old",
                                                          "checked")}
        seen: dict[tuple[int, int, int], int] = {}
        for i, item in enumerate(value):
            place = f"lookups[{i}]"
            cell = self.object(item, place, ("table", "row", "column", "set"), ())
            if cell["table"] not in LOOKUPS:
                self.refuse(place + ".table", f"must be 'speed' or 'capacity' (got "
                                              f"{cell['table']!r})")
            where = (LOOKUPS.index(cell["table"]),
                     self.integer(cell["row"], place + ".row", 0, LOOKUP_SHAPE[0] - 1),
                     self.integer(cell["column"], place + ".column", 0, LOOKUP_SHAPE[1] - 1))
            if where in seen:
                self.refuse(place, f"sets the cell of lookups[{seen[where]}] again")
            seen[where] = i
            columns["table"].append(where[0])
            columns["row"].append(where[1])
            columns["column"].append(where[2])
            old, new = self.change(cell["set"], place + ".set", self.number)
            columns["new"].append(new)
            columns["old"].append(0.0 if old is None else old)
            columns["checked"].append(old is not None)
        return Cells(np.array(columns["table"], dtype=np.uint8),
                     np.array(columns["row"], dtype=np.int64),
                     np.array(columns["column"], dtype=np.int64),
                     np.array(columns["new"], dtype=np.float64),
                     np.array(columns["old"], dtype=np.float64),
                     np.array(columns["checked"], dtype=bool))

    def declaration(self, value: Any, place: str) -> Field:
        text = self.text(value, place)
        if text == "numeric":
            return Field("", "numeric")
        if text == "string":
            return Field("", "string")
        match = re.fullmatch(r"string\[([1-9][0-9]{0,2})\]", text)
        if match is None or not 1 <= int(match[1]) <= MAX_STRING_BYTES:
            self.refuse(place, f"must be 'numeric', 'string' or 'string[SIZE]' with a SIZE from "
                               f"1 to {MAX_STRING_BYTES} (got {text!r})")
        return Field("", "string", int(match[1]))

    def declarations(self, value: Any, place: str, table: TableName) -> dict[str, Declaration]:
        if not isinstance(value, dict):
            self.refuse(place, f"must be an object, not {kind_of(value)}")
        result: dict[str, Declaration] = {}
        for name, item in value.items():
            where = f"{place}.{name}"
            try:
                check_field_name(name, where, KEY_COLUMNS[table])
            except ValueError as error:
                raise ValueError(f"{self.file}: {error}") from None
            old: Field | None
            new: Field | None
            if isinstance(item, str):
                declared = self.declaration(item, where)
                old = new = declared
            else:
                change = self.object(item, where, (), ("add", "remove", "old", "new"))
                forms = [set(change) == {"add"}, set(change) == {"remove"},
                         set(change) == {"old", "new"}]
                if not any(forms):
                    self.refuse(where, "must be a declaration ('numeric', 'string[SIZE]'), or "
                                       "one of {\"add\": ...}, {\"remove\": ...}, "
                                       "{\"old\": ..., \"new\": ...}")
                old = (self.declaration(change["remove" if forms[1] else "old"],
                                        f"{where}.{'remove' if forms[1] else 'old'}")
                       if not forms[0] else None)
                new = (self.declaration(change["add" if forms[0] else "new"],
                                        f"{where}.{'add' if forms[0] else 'new'}")
                       if not forms[1] else None)
            result[name] = (None if old is None else Field(name, old.type, old.max_size),
                            None if new is None else Field(name, new.type, new.max_size))
        return result

    def edits(self, value: Any, table: TableName, declared: dict[str, Declaration],
              nodes: TableEdits | None) -> TableEdits:
        place = f"edits.{table}"
        if not isinstance(value, list):
            self.refuse(place, f"must be an array, not {kind_of(value)}")
        key_names = KEY_COLUMNS[table]
        names = list(declared)
        code = {name: i for i, name in enumerate(names)}
        keys: list[list[int]] = [[] for _ in key_names]
        nth: list[int] = []
        action: list[int] = []
        # Values: [new, old] x [numbers, strings], each as (edits, fields, values).
        found: list[list[tuple[list[int], list[int], list[Any]]]] = [
            [([], [], []), ([], [], [])], [([], [], []), ([], [], [])]]
        optional = ("nth", "set", "add", "remove")
        known: dict[tuple[str, int, str], Field] = {}  # the declarations values follow
        for i, item in enumerate(value):
            where = f"{place}[{i}]"
            edit = self.object(item, where, key_names, optional)
            verbs = [verb for verb in ACTIONS if verb in edit]
            if len(verbs) != 1:
                self.refuse(where, "must hold one of 'set', 'add' and 'remove'"
                            + (f" (it holds {' and '.join(map(repr, verbs))})" if verbs else ""))
            verb = verbs[0]
            for k, name in enumerate(key_names):
                number = self.integer(edit[name], f"{where}.{name}", -MAX_ID - 1, MAX_ID)
                if number == 0 or (number < 0 and verb != "add"):
                    self.refuse(f"{where}.{name}", "must be a node number from 1 to "
                                                   f"{MAX_ID}" + ("" if number == 0 else
                                                                  ", or a negative provisional "
                                                                  "number in an 'add'"))
                keys[k].append(number)
            nth.append(self.integer(edit.get("nth", 1), where + ".nth", 1, MAX_ID) - 1)
            action.append(ACTIONS.index(verb))
            given = {} if verb == "remove" and edit[verb] is True else edit[verb]
            if not isinstance(given, dict) or (verb == "set" and not given):
                self.refuse(f"{where}.{verb}", "must be an object naming at least one field"
                            if isinstance(given, dict) else "must be an object"
                            + (" or true" if verb == "remove" else "")
                            + f", not {kind_of(given)}")
            for name, item_value in given.items():
                spot = f"{where}.{verb}.{name}"
                if verb == "set":
                    old, new = self.change(item_value, spot, lambda v, p: v)
                    values: list[tuple[int, Any, str]] = [
                        (0, new, spot + ("[1]" if old is not None else ""))]
                    if old is not None:
                        values.append((1, old, spot + "[0]"))
                else:
                    values = [(0 if verb == "add" else 1, item_value, spot)]
                for side, raw, at in values:
                    field = known.get((name, side, verb))
                    if field is None:
                        field = known[name, side, verb] = self.field(declared, name, side,
                                                                     spot, table, verb)
                    kind = 0 if field.type == "numeric" else 1
                    edits, fields, found_values = found[side][kind]
                    found_values.append(self.number(raw, at) if kind == 0
                                        else self.string(raw, at, field))
                    edits.append(i)
                    fields.append(code[name])
        result = TableEdits(
            table, {k: np.array(column, dtype=np.int32) for k, column in zip(key_names, keys)},
            np.array(nth, dtype=np.int32), np.array(action, dtype=np.uint8), declared,
            *(values_of(*found[side][kind], strings=bool(kind))
              for side in (0, 1) for kind in (0, 1)))
        self.check_addresses(result, place)
        if nodes is not None:
            self.check_provisional(result, nodes, place)
        return result

    def field(self, declared: dict[str, Declaration], name: str, side: int, place: str,
              table: TableName, verb: str) -> Field:
        """The declaration that a value of the field follows: the new one (side 0) or the old."""
        if name not in declared:
            self.refuse(place, f"the field {name!r} is not declared in fields.{table}")
        old, new = declared[name]
        field = new if side == 0 else old
        if field is None:
            self.refuse(place, f"the field {name!r} is " + ("removed" if side == 0 else "added")
                        + f" by the patch (fields.{table}.{name}), so it has no "
                        + ("new" if side == 0 else "old") + " value")
        if side == 1 and verb == "set" and new is not None and old is not None and \
                old.type != new.type:
            self.refuse(place, f"the patch changes the type of {name!r}: its old values are "
                               "not checked")
        return field

    def check_addresses(self, edits: TableEdits, place: str) -> None:
        """Refuses two edits of one row (one key and place)."""
        columns: list[npt.NDArray[np.int64]] = [edits.keys[k].astype(np.int64)
                                                for k in KEY_COLUMNS[edits.table]]
        columns.append(edits.nth.astype(np.int64))
        order = np.lexsort(columns[::-1])
        same = np.ones(max(len(order) - 1, 0), dtype=bool)
        for column in columns:
            ordered = column[order]
            same &= ordered[1:] == ordered[:-1]
        if same.any():
            first, second = sorted(order[[int(np.argmax(same)), int(np.argmax(same)) + 1]])
            self.refuse(f"{place}[{second}]", f"edits the row that {place}[{first}] edits; a "
                                              "patch edits a row once")

    def check_provisional(self, links: TableEdits, nodes: TableEdits, place: str) -> None:
        """Refuses a link end with a provisional number that the patch adds no node for."""
        added = nodes.keys["N"][(nodes.action == ADD) & (nodes.keys["N"] < 0)]
        for end in ("A", "B"):
            ends = links.keys[end]
            unknown = np.flatnonzero((ends < 0) & ~np.isin(ends, added))
            if len(unknown):
                row = int(unknown[0])
                self.refuse(f"{place}[{row}].{end}", f"{int(ends[row])} is a provisional node "
                                                     "number that the patch adds no node for")


def values_of(edits: list[int], fields: list[int], values: list[Any], strings: bool) -> Values:
    column = (StringColumn.from_texts(values) if strings
              else np.array(values, dtype=np.float64))
    return Values.of(edits, fields, column)

