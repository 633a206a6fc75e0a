"""Typed use of every part of _korvante.

`mypy --strict` checks this file against the installed stubs, and tests/python/test_stubs.py
runs it with an `assert_type` that checks each value at run time too, so the annotations and
the module's behaviour cannot part ways.
"""

import tempfile
from pathlib import Path
from typing import Literal, assert_type

import numpy as np
from numpy.typing import NDArray

from _korvante import (
    FieldDef,
    KorvanteError,
    KorvanteIoError,
    KorvanteParseError,
    KorvanteValidationError,
    NetworkInfoResult,
    NetworkSchemaResult,
    TableSchema,
    _CoreSnapshot,
    _NetworkCore,
)

FieldType = Literal["numeric", "string"]


def check_schema(schema: TableSchema) -> None:
    assert_type(schema.field_count, int)
    assert_type(schema.field_names(), list[str])
    assert_type(schema.fields(), list[FieldDef])
    found = schema.find("x")
    assert_type(found, FieldDef | None)
    if found is not None:
        assert_type(found.name, str)
        assert_type(found.field_type, FieldType)
        assert_type(found.max_size, int | None)


def check_core(core: _NetworkCore) -> None:
    assert_type(core.banner, str)
    assert_type(core.run_id, str)
    assert_type(core.zones, int)
    assert_type(core.left_drive, bool)
    assert_type(core.node_row_count, int)
    assert_type(core.link_row_count, int)
    check_schema(core.node_schema())
    check_schema(core.link_schema())
    assert_type(core.node_ids(), NDArray[np.int32])
    assert_type(core.link_a(), NDArray[np.int32])
    assert_type(core.link_b(), NDArray[np.int32])
    assert_type(core.node_numeric_column("x"), NDArray[np.float64])
    assert_type(core.node_string_column("name"), list[str])
    assert_type(core.link_numeric_column("length"), NDArray[np.float64])
    assert_type(core.link_string_column("label"), list[str])
    assert_type(core.speed_table(), NDArray[np.float64])
    assert_type(core.capacity_table(), NDArray[np.float64])


def check_snapshot(snap: _CoreSnapshot) -> bytes:
    assert_type(snap.banner, str)
    assert_type(snap.run_id, str)
    assert_type(snap.zones, int)
    assert_type(snap.left_drive, bool)
    assert_type(snap.node_ids(), NDArray[np.int32])
    assert_type(snap.link_a(), NDArray[np.int32])
    assert_type(snap.link_b(), NDArray[np.int32])
    assert_type(snap.node_fields(), list[FieldDef])
    assert_type(snap.link_fields(), list[FieldDef])
    assert_type(snap.node_columns(), list[NDArray[np.float64] | list[str]])
    assert_type(snap.link_columns(), list[NDArray[np.float64] | list[str]])
    assert_type(snap.speed_table(), NDArray[np.float64])
    assert_type(snap.capacity_table(), NDArray[np.float64])
    # A snapshot's parts are what the writer from parts takes.
    return _NetworkCore.to_bytes_from_parts(
        snap.node_ids(),
        snap.node_fields(),
        snap.node_columns(),
        snap.link_a(),
        snap.link_b(),
        snap.link_fields(),
        snap.link_columns(),
        snap.speed_table(),
        snap.capacity_table(),
        banner=snap.banner,
        run_id=snap.run_id,
        zones=snap.zones,
        left_drive=snap.left_drive,
    )


def check_info(info: NetworkInfoResult) -> None:
    assert_type(info.banner, str)
    assert_type(info.run_id, str)
    assert_type(info.zones, int)
    assert_type(info.left_drive, bool)
    assert_type(info.node_row_count, int)
    assert_type(info.link_row_count, int)
    check_schema(info.node_schema())
    check_schema(info.link_schema())
    assert_type(info.speed_table(), NDArray[np.float64])
    assert_type(info.capacity_table(), NDArray[np.float64])


def check_error(error: KorvanteError) -> None:
    assert_type(error.offset, int | None)
    if isinstance(error, KorvanteIoError):
        assert_type(error.kind, Literal["io"])
    elif isinstance(error, (KorvanteParseError, KorvanteValidationError)):
        kind: str = error.kind
        assert kind != "io"


def main() -> None:
    fields: list[FieldDef | tuple[str, FieldType] | tuple[str, FieldType, int]] = [
        FieldDef("x", "numeric"),
        ("name", "string", 12),
    ]
    schema = _NetworkCore.validate_schema(fields, [("length", "numeric"), ("label", "string")])
    assert_type(schema, NetworkSchemaResult)
    assert_type(schema.zones, int)
    check_schema(schema.node_schema())

    image = _NetworkCore.to_bytes_from_parts(
        node_ids=np.array([1, 2, 3], dtype=np.int32),
        node_fields=fields,
        node_columns=[np.array([0.5, 1.5, 2.5]), ["a", "b", "c"]],
        link_a=np.array([1, 2], dtype=np.int32),
        link_b=np.array([2, 3], dtype=np.int32),
        link_fields=[("length", "numeric"), ("label", "string")],
        link_columns=(np.array([10.0, 20.0]), ("main", "")),
        speed_table=np.zeros((9, 99)),
        capacity_table=np.zeros((9, 99)),
        zones=3,
    )
    assert_type(image, bytes)

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "typed.net"
        _NetworkCore.write_from_parts(
            path,
            np.array([], dtype=np.int32),
            [],
            [],
            np.array([], dtype=np.int32),
            np.array([], dtype=np.int32),
            [],
            [],
            np.zeros((9, 99)),
            np.zeros((9, 99)),
            left_drive=np.bool_(True),
        )
        check_info(NetworkInfoResult.open(path))
        path.write_bytes(image)
        core = _NetworkCore.open(str(path))
        check_core(core)
        core.write(path)
        selected = _NetworkCore.open_fields(path, ["x", "name"], ("length", "label"))
        check_core(selected)
        try:
            _NetworkCore.open(Path(folder) / "missing.net")
        except KorvanteError as error:
            check_error(error)

    check_info(NetworkInfoResult.from_bytes(image))
    core = _NetworkCore.from_bytes(image)
    assert_type(core.to_bytes(), bytes)
    assert_type(bytes(core), bytes)
    check_core(_NetworkCore.from_bytes_fields(image, ["x", "name"], ["length", "label"]))
    assert check_snapshot(core.take_snapshot()) == image


if __name__ == "__main__":
    main()
