"""The modeller's own rules: the values a field may hold, in the rows a rule is about.

A rule is a dict such as ``{"table": "links", "field": "speed", "min": 80, "max": 130,
"where": {"type": [1, 2]}}``: ``min`` and ``max`` bound a numeric field (a NaN is outside any
bound), ``allowed`` lists the values it may hold (numbers, or strings for a string field),
``required`` asks for the field to exist, ``where`` limits the rule to the rows whose fields hold
one of the listed values, and ``name`` names the rule in its finding. Rules come as one dict, a
list of them, or the path of a JSON file holding a list of them.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from .._tables.convert import quoted
from .._tables.strings import StringColumn
from .._tables.views import counted
from .checks import NOUNS, Finding, finding, number_text

if TYPE_CHECKING:
    from .._network.network import Network
    from .._tables.keys import TableName
    from .._tables.table import Column, Table
    from .edit import Mask

Value = Union[float, str]
RuleSource = Union[Mapping[str, Any], Sequence[Mapping[str, Any]], str, os.PathLike[str]]
KEYS = ("name", "table", "field", "min", "max", "allowed", "required", "where")


@dataclass(frozen=True)
class Rule:
    """One rule, checked for its form; ``label`` is how messages name it."""

    label: str
    table: TableName
    field: str
    low: float | None
    high: float | None
    allowed: tuple[Value, ...] | None
    required: bool
    where: tuple[tuple[str, tuple[Value, ...]], ...]

    def text(self) -> str:
        """What the rule asks, as ``"speed" from 80 to 130 where "type" is 1 or 2``."""
        name = quoted(self.field)
        asks = []
        if self.low is not None and self.high is not None:
            asks.append(f"{name} from {number_text(self.low)} to {number_text(self.high)}")
        elif self.low is not None:
            asks.append(f"{name} at least {number_text(self.low)}")
        elif self.high is not None:
            asks.append(f"{name} at most {number_text(self.high)}")
        if self.allowed is not None:
            asks.append(f"{name} one of {', '.join(map(value_text, self.allowed))}")
        text = " and ".join(asks) or f"{name} present"
        if self.where:
            text += " where " + " and ".join(
                f"{quoted(field)} is {' or '.join(map(value_text, values))}"
                for field, values in self.where)
        return text


def value_text(value: Value) -> str:
    return quoted(value) if isinstance(value, str) else number_text(value)


# ---- rules as given -----------------------------------------------------------------------------

def read_rules(rules: RuleSource | None) -> list[Rule]:
    """The rules of a dict, a list of dicts, or a JSON file; a ValueError (a TypeError for what
    is neither) naming the rule and its key when one is malformed, the file when it is given."""
    if rules is None:
        return []
    if isinstance(rules, (str, os.PathLike)):
        path = os.fspath(rules)
        try:
            return parsed(rules_file(path))
        except (TypeError, ValueError) as error:
            raise type(error)(f"{path}: {error}") from None
    return parsed(rules)


def rules_file(path: str) -> Any:
    with open(path, encoding="utf-8") as file:
        try:
            return json.load(file)
        except json.JSONDecodeError as error:
            raise ValueError(f"not a JSON file: {error}") from None


def parsed(rules: Any) -> list[Rule]:
    if isinstance(rules, Mapping):
        rules = [rules]
    if isinstance(rules, (str, bytes)) or not isinstance(rules, Sequence):
        raise TypeError("rules must be a dict, a list of dicts or the path of a JSON file of "
                        f"them, not {type(rules).__name__}")
    return [rule_of(item, f"rules[{i}]") for i, item in enumerate(rules)]


def rule_of(item: Any, label: str) -> Rule:
    if not isinstance(item, Mapping):
        raise TypeError(f"{label} must be a dict, not {type(item).__name__}")
    unknown = [key for key in item if key not in KEYS]
    if unknown:
        raise ValueError(f"{label} has an unknown key {unknown[0]!r}; a rule's keys are "
                         f"{', '.join(KEYS)}")
    table = item.get("table")
    if table not in NOUNS:
        raise ValueError(f"{label}: table must be 'nodes' or 'links' (got {table!r})")
    field = item.get("field")
    if not isinstance(field, str) or not field:
        raise ValueError(f"{label}: field must be the name of a field (got {field!r})")
    low, high = (bound(item.get(key), key, label) for key in ("min", "max"))
    if low is not None and high is not None and low > high:
        raise ValueError(f"{label}: min ({number_text(low)}) is greater than max "
                         f"({number_text(high)})")
    allowed = (values_of(item["allowed"], f"{label}: allowed") if "allowed" in item else None)
    required = item.get("required", False)
    if not isinstance(required, bool):
        raise ValueError(f"{label}: required must be true or false (got {required!r})")
    if low is None and high is None and allowed is None and not required:
        raise ValueError(f"{label} checks nothing: give it min, max, allowed or required")
    where = item.get("where", {})
    if not isinstance(where, Mapping):
        raise ValueError(f"{label}: where must map field names to their values (got "
                         f"{type(where).__name__})")
    conditions = []
    for name, values in where.items():
        if not isinstance(name, str) or not name:
            raise ValueError(f"{label}: where names a field as {name!r}")
        conditions.append((name, values_of(values, f"{label}: where {name!r}")))
    name = item.get("name")
    if name is not None and not isinstance(name, str):
        raise ValueError(f"{label}: name must be a str (got {name!r})")
    return Rule(f"the rule {quoted(name)}" if name else label, table, field, low, high, allowed,
                required, tuple(conditions))


def is_number(value: Any) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_))


def bound(value: Any, key: str, label: str) -> float | None:
    if value is None:
        return None
    if not is_number(value) or not math.isfinite(float(value)):
        raise ValueError(f"{label}: {key} must be a finite number (got {value!r})")
    return float(value)


def values_of(values: Any, label: str) -> tuple[Value, ...]:
    """A list of numbers or of strings (one value alone stands for a list of it)."""
    if isinstance(values, (str, int, float)) or is_number(values):
        values = [values]
    if isinstance(values, np.ndarray):
        values = values.tolist()
    if not isinstance(values, Sequence) or not values:
        raise ValueError(f"{label} must list one value or more (got {values!r})")
    for value in values:
        if not isinstance(value, str) and not (is_number(value) and math.isfinite(float(value))):
            raise ValueError(f"{label} holds {value!r}; values are finite numbers or strings")
    if len({isinstance(value, str) for value in values}) > 1:
        raise ValueError(f"{label} mixes numbers and strings")
    return tuple(value if isinstance(value, str) else float(value) for value in values)


# ---- rules checked against a network ------------------------------------------------------------

def rule_findings(network: Network, rules: Sequence[Rule]) -> Iterator[Finding]:
    """One finding for each rule that rows break (or whose required field is missing). Every
    rule is checked against the network's fields before any is applied."""
    for rule in rules:
        table = table_of(network, rule)
        if rule.field in table or not rule.required:
            column_of(table, rule.field, rule, rule.allowed, bounded=rule.low is not None
                      or rule.high is not None)
        for name, values in rule.where:
            column_of(table, name, rule, values, bounded=False)
    for rule in rules:
        table = table_of(network, rule)
        noun = NOUNS[rule.table]
        if rule.field not in table:
            yield finding("rule", rule.table, table, np.zeros(0, dtype=np.intp),
                          f"the {noun} table has no field {quoted(rule.field)}, which "
                          f"{rule.label} requires", rule.field)
            continue
        rows = np.flatnonzero(broken(table, rule))
        if len(rows):
            verb = "breaks" if len(rows) == 1 else "break"
            yield finding("rule", rule.table, table, rows,
                          f"{counted(len(rows), noun)} {verb} {rule.label} ({rule.text()})",
                          rule.field)


def table_of(network: Network, rule: Rule) -> Table:
    return network.nodes if rule.table == "nodes" else network.links


def column_of(table: Table, name: str, rule: Rule, values: tuple[Value, ...] | None,
              bounded: bool) -> Column:
    """The named column, refused with a ValueError naming it when it is missing or when the
    rule's values are not of its type."""
    noun = NOUNS[rule.table]
    if name not in table:
        raise ValueError(f"{rule.label}: the {noun} table has no field {quoted(name)}; its "
                         f"fields are {', '.join(map(quoted, table.column_names))}")
    column = table.column(name)
    text = isinstance(column, StringColumn)
    if bounded and text:
        raise ValueError(f"{rule.label}: min and max need a numeric field, and {quoted(name)} "
                         "holds strings")
    if values is not None and isinstance(values[0], str) != text:
        kind = "strings" if text else "numbers"
        raise ValueError(f"{rule.label}: the {noun} field {quoted(name)} holds {kind}, and the "
                         f"rule lists {'numbers' if text else 'strings'} for it")
    return column


def broken(table: Table, rule: Rule) -> Mask:
    """The rows the rule is about whose value it does not allow."""
    column = table.column(rule.field)
    outside = np.zeros(len(table), dtype=np.bool_)
    if not isinstance(column, StringColumn):
        # Comparisons that fail on NaN: a NaN is outside any bound.
        if rule.low is not None:
            outside |= ~(column >= rule.low)
        if rule.high is not None:
            outside |= ~(column <= rule.high)
    if rule.allowed is not None:
        outside |= ~holding(column, rule.allowed)
    for name, values in rule.where:
        outside &= holding(table.column(name), values)
    return outside


def holding(column: Column, values: tuple[Value, ...]) -> Mask:
    """The rows whose value is one of ``values`` (all numbers, or all strings for a string
    column)."""
    if not isinstance(column, StringColumn):
        result: Mask = np.isin(column, np.array(values, dtype=np.float64))
        return result
    lengths = column.lengths()
    starts = column.offsets[:-1]
    found = np.zeros(len(column), dtype=np.bool_)
    for value in set(values):
        assert isinstance(value, str)
        wanted = np.frombuffer(value.encode("utf-8"), dtype=np.uint8)
        # Rows of the value's length, narrowed byte by byte to those that match it.
        candidates = np.flatnonzero(lengths == len(wanted))
        for at, byte in enumerate(wanted):
            candidates = candidates[column.data[starts[candidates] + at] == byte]
        found[candidates] = True
    return found
