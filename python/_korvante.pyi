"""Low-level core bindings for korvante.

Import the public `korvante` package for normal use.
"""

import os
from collections.abc import Iterable, Sequence
from typing import Literal, SupportsIndex, TypeAlias, final

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "__doc__",
    "KorvanteError",
    "KorvanteIoError",
    "KorvanteParseError",
    "KorvanteValidationError",
    "FieldDef",
    "TableSchema",
    "NetworkSchemaResult",
    "NetworkInfoResult",
    "_CoreSnapshot",
    "_NetworkCore",
]

# Helper aliases for annotations only; the module itself has no such names.
_FieldType: TypeAlias = Literal["numeric", "string"]
_FieldItem: TypeAlias = FieldDef | tuple[str, _FieldType] | tuple[str, _FieldType, int]
_Path: TypeAlias = str | os.PathLike[str]
_Column: TypeAlias = NDArray[np.float64] | list[str]
_IoKind: TypeAlias = Literal["io"]
_ParseKind: TypeAlias = Literal[
    "unexpected_eof",
    "invalid_record_length",
    "invalid_banner",
    "invalid_text_record",
    "invalid_par",
    "unexpected_record_tag",
    "invalid_schema",
    "invalid_spdcap",
    "invalid_rle",
    "invalid_tag",
    "sub_record_overflow",
    "row_count_mismatch",
]
_ValidationKind: TypeAlias = Literal[
    "field_not_found",
    "field_type_mismatch",
    "invalid_structural_id",
    "column_length_mismatch",
    "missing_structural_column",
    "duplicate_field_name",
    "reserved_field_name",
    "value_out_of_range",
]

class KorvanteError(Exception):
    """Base of every error the core reports; never raised itself."""

    # Set on each raised instance (not on the class); read-only by intent.
    kind: _IoKind | _ParseKind | _ValidationKind
    """The error kind, for example "unexpected_record_tag"."""
    offset: int | None
    """Byte offset into the input where the error was found, or None."""

class KorvanteIoError(KorvanteError):
    """A file could not be opened, read or written."""

    kind: _IoKind

class KorvanteParseError(KorvanteError):
    """The bytes are not a well-formed network file (or the banner is invalid)."""

    kind: _ParseKind

class KorvanteValidationError(KorvanteError):
    """The content breaks a rule of the schema or of the data (names, types, sizes, ids)."""

    kind: _ValidationKind

@final
class FieldDef:
    """One declared field: a name, "numeric" or "string", and a string field's max_size."""

    def __new__(
        cls, name: str, field_type: _FieldType, max_size: int | None = None, /
    ) -> FieldDef: ...
    @property
    def name(self) -> str: ...
    @property
    def field_type(self) -> _FieldType: ...
    @property
    def max_size(self) -> int | None:
        """1 to 255 for a string field that declares it; None otherwise."""

@final
class TableSchema:
    """The ordered fields of one table (the structural id columns are not fields)."""

    @property
    def field_count(self) -> int: ...
    def fields(self, /) -> list[FieldDef]:
        """A new list of new FieldDef objects, in order."""
    def field_names(self, /) -> list[str]: ...
    def find(self, name: str, /) -> FieldDef | None:
        """The first field named exactly `name`, or None."""

@final
class NetworkSchemaResult:
    """A checked layout: field lists and the header settings with defaults applied."""

    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    @property
    def zones(self) -> int: ...
    @property
    def left_drive(self) -> bool: ...
    def node_schema(self, /) -> TableSchema: ...
    def link_schema(self, /) -> TableSchema: ...

@final
class NetworkInfoResult:
    """The header part of a network file, read without its node and link records."""

    @staticmethod
    def open(path: _Path, /) -> NetworkInfoResult: ...
    @staticmethod
    def from_bytes(bytes: bytes, /) -> NetworkInfoResult: ...
    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    @property
    def zones(self) -> int: ...
    @property
    def left_drive(self) -> bool: ...
    @property
    def node_row_count(self) -> int:
        """The node row count the header announces."""
    @property
    def link_row_count(self) -> int:
        """The link row count the header announces."""
    def node_schema(self, /) -> TableSchema: ...
    def link_schema(self, /) -> TableSchema: ...
    def speed_table(self, /) -> NDArray[np.float64]:
        """The (9, 99) speed table; the same array on every call."""
    def capacity_table(self, /) -> NDArray[np.float64]:
        """The (9, 99) capacity table; the same array on every call."""

@final
class _CoreSnapshot:
    """The whole content of a network, handed over by `_NetworkCore.take_snapshot`.

    Its parts have the types that `_NetworkCore.to_bytes_from_parts` takes.
    """

    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    @property
    def zones(self) -> int: ...
    @property
    def left_drive(self) -> bool: ...
    def node_ids(self, /) -> NDArray[np.int32]:
        """The node ids; the same array on every call."""
    def node_fields(self, /) -> list[FieldDef]: ...
    def node_columns(self, /) -> list[_Column]:
        """A new list on every call, holding the same column objects each time."""
    def link_a(self, /) -> NDArray[np.int32]: ...
    def link_b(self, /) -> NDArray[np.int32]: ...
    def link_fields(self, /) -> list[FieldDef]: ...
    def link_columns(self, /) -> list[_Column]: ...
    def speed_table(self, /) -> NDArray[np.float64]: ...
    def capacity_table(self, /) -> NDArray[np.float64]: ...

@final
class _NetworkCore:
    """One network in memory, read from a file or from bytes."""

    @staticmethod
    def open(path: _Path, /) -> _NetworkCore:
        """Read a whole network file."""
    @staticmethod
    def from_bytes(bytes: bytes, /) -> _NetworkCore:
        """Read a whole network file image."""
    @staticmethod
    def open_fields(
        path: _Path, node_fields: Sequence[str], link_fields: Sequence[str], /
    ) -> _NetworkCore:
        """Read a network file keeping only the named fields (in file order)."""
    @staticmethod
    def from_bytes_fields(
        bytes: bytes, node_fields: Sequence[str], link_fields: Sequence[str], /
    ) -> _NetworkCore:
        """Read a network file image keeping only the named fields (in file order)."""
    @staticmethod
    def validate_schema(
        node_fields: Iterable[_FieldItem],
        link_fields: Iterable[_FieldItem],
        banner: str | None = None,
        run_id: str | None = None,
        zones: int | None = None,
        left_drive: bool | np.bool_ = False,
    ) -> NetworkSchemaResult:
        """Check a planned layout and apply the header defaults."""
    @staticmethod
    def write_from_parts(
        path: _Path,
        node_ids: NDArray[np.int32],
        node_fields: Iterable[_FieldItem],
        node_columns: Iterable[NDArray[np.float64] | Sequence[str]],
        link_a: NDArray[np.int32],
        link_b: NDArray[np.int32],
        link_fields: Iterable[_FieldItem],
        link_columns: Iterable[NDArray[np.float64] | Sequence[str]],
        speed_table: NDArray[np.float64],
        capacity_table: NDArray[np.float64],
        banner: str | None = None,
        run_id: str | None = None,
        zones: SupportsIndex | None = None,
        left_drive: bool | np.bool_ = False,
    ) -> None:
        """Write a network file built from ids, fields, columns and lookup tables."""
    @staticmethod
    def to_bytes_from_parts(
        node_ids: NDArray[np.int32],
        node_fields: Iterable[_FieldItem],
        node_columns: Iterable[NDArray[np.float64] | Sequence[str]],
        link_a: NDArray[np.int32],
        link_b: NDArray[np.int32],
        link_fields: Iterable[_FieldItem],
        link_columns: Iterable[NDArray[np.float64] | Sequence[str]],
        speed_table: NDArray[np.float64],
        capacity_table: NDArray[np.float64],
        banner: str | None = None,
        run_id: str | None = None,
        zones: SupportsIndex | None = None,
        left_drive: bool | np.bool_ = False,
    ) -> bytes:
        """The file image `write_from_parts` would write, as bytes."""
    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    @property
    def zones(self) -> int: ...
    @property
    def left_drive(self) -> bool: ...
    @property
    def node_row_count(self) -> int: ...
    @property
    def link_row_count(self) -> int: ...
    def node_schema(self, /) -> TableSchema: ...
    def link_schema(self, /) -> TableSchema: ...
    def node_ids(self, /) -> NDArray[np.int32]:
        """A new copy of the node ids."""
    def link_a(self, /) -> NDArray[np.int32]:
        """A new copy of the links' from-node ids."""
    def link_b(self, /) -> NDArray[np.int32]:
        """A new copy of the links' to-node ids."""
    def node_numeric_column(self, name: str, /) -> NDArray[np.float64]:
        """A new copy of one numeric node column."""
    def node_string_column(self, name: str, /) -> list[str]: ...
    def link_numeric_column(self, name: str, /) -> NDArray[np.float64]:
        """A new copy of one numeric link column."""
    def link_string_column(self, name: str, /) -> list[str]: ...
    def speed_table(self, /) -> NDArray[np.float64]:
        """A new (9, 99) copy of the speed table."""
    def capacity_table(self, /) -> NDArray[np.float64]:
        """A new (9, 99) copy of the capacity table."""
    def take_snapshot(self, /) -> _CoreSnapshot:
        """Hand the whole network over without copying its columns; consumes this object."""
    def write(self, path: _Path, /) -> None:
        """Write the network to a file."""
    def to_bytes(self, /) -> bytes:
        """The network's file image."""
    def __bytes__(self) -> bytes: ...
