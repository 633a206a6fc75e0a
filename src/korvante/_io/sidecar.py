"""korvante.json: what a folder of tables has no place for, kept beside them so that the folder
gives back the same network file. It holds the header values, the two lookup tables (each row
as one line of numbers in their exact shortest form) and each field's name, type and declared
max_size, in order."""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .exact_csv import number_text

if TYPE_CHECKING:
    from .._network.network import Network
    from .._tables.table import Table

FILE = "korvante.json"
HEADER_KEYS = ("banner", "run_id", "zones", "left_drive", "speed", "capacity")


def lookup_rows(table: npt.NDArray[np.float64]) -> list[str]:
    """A lookup table as one line of numbers per row, each in its exact shortest form."""
    return [" ".join(map(number_text, row)) for row in table.tolist()]


def field_entry(table: Table, name: str, column: str | None = None) -> dict[str, Any]:
    """A field's entry: its name, type, declared max_size, and its column when named otherwise."""
    field = table._field(name)
    entry: dict[str, Any] = {"name": name, "type": field.type}
    if column is not None:
        entry["column"] = column
    if field.max_size is not None:
        entry["max_size"] = field.max_size
    return entry


def description(network: Network, format_key: str, version: int) -> dict[str, Any]:
    """The header values and lookup tables of a network, under the folder format's own key."""
    return {format_key: version, "banner": network.banner, "run_id": network.run_id,
            "zones": network.zones, "left_drive": network.left_drive,
            "speed": lookup_rows(network.speed), "capacity": lookup_rows(network.capacity)}


def write(folder: str, content: dict[str, Any]) -> None:
    with open(os.path.join(folder, FILE), "w", encoding="utf-8") as handle:
        json.dump(content, handle, indent=1, ensure_ascii=False)
        handle.write("\n")


def read(folder: str, format_key: str, version: int, what: str) -> dict[str, Any]:
    """What korvante.json in the folder says, checked, the lookup tables as numbers; empty when
    the folder has none."""
    path = os.path.join(folder, FILE)
    if not os.path.exists(path):
        return {}
    where = f"{path} is not a korvante description of {what}"
    with open(path, "rb") as handle:
        content = parsed(handle.read(), format_key, version, where)
    try:
        for entry in content["node_fields"] + content["link_fields"]:
            if not (isinstance(entry.get("column", ""), str) and isinstance(entry["name"], str)
                    and entry["type"] in ("numeric", "string")):
                raise ValueError(f"the field entry {entry!r} is incomplete")
        result: dict[str, Any] = content
        return result
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise ValueError(f"{where}: {type(error).__name__}: {error}") from None


def parsed(text: str | bytes, format_key: str, version: int, where: str) -> dict[str, Any]:
    """A description's header values and lookup tables (as numbers), checked; a ValueError
    that begins with ``where`` otherwise."""
    try:
        content = json.loads(text)
        if content.get(format_key) != version:
            raise ValueError(f"{format_key} is not {version}")
        for key in ("speed", "capacity"):
            content[key] = [[float(number) for number in row.split()] for row in content[key]]
            if [len(row) for row in content[key]] != [99] * 9:
                raise ValueError(f"the {key} table is not 9 rows of 99 numbers")
        result: dict[str, Any] = content
        return result
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise ValueError(f"{where}: {type(error).__name__}: {error}") from None


def header_options(content: dict[str, Any], **given: Any) -> dict[str, Any]:
    """The keywords of Network(...) that the description gives, each value the caller gives
    (other than None) in its place."""
    options = {key: content[key] for key in HEADER_KEYS if key in content}
    return options | {key: value for key, value in given.items() if value is not None}
