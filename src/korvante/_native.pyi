# The package's own extension: column reads and writes, Arrow export and import, string
# conversions. Used by the package only; its arguments are checked by the package.
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

def read_network(
    source: str | npt.NDArray[np.uint8], node_fields: list[str] | None | Literal[False],
    link_fields: list[str] | None | Literal[False], threads: int | None = None,
    chunk_rows: int | None = None, /
) -> dict[str, Any]: ...
def read_header(source: str | npt.NDArray[np.uint8], /) -> dict[str, Any]: ...
def write_network(
    path: str | None, banner: str, run_id: str, zones: int, left_drive: bool,
    node_ids: npt.NDArray[np.int32], node_fields: list[tuple[str, str, int | None]],
    node_columns: list[Any], link_a: npt.NDArray[np.int32], link_b: npt.NDArray[np.int32],
    link_fields: list[tuple[str, str, int | None]], link_columns: list[Any],
    speed: npt.NDArray[np.float64], capacity: npt.NDArray[np.float64],
    threads: int | None = None, chunk_rows: int | None = None, /
) -> bytes | None: ...
def arrow_schema(
    names: list[str], columns: list[Any], metadata: list[dict[str, str] | None], /
) -> object: ...
def arrow_stream(
    names: list[str], columns: list[Any], metadata: list[dict[str, str] | None],
    view_threads: int | None = None, /
) -> object: ...
def import_arrow(source: object, /) -> list[tuple[Any, ...]]: ...
def decode_strings(
    offsets: npt.NDArray[np.int64], bytes: npt.NDArray[np.uint8], /
) -> npt.NDArray[np.object_]: ...
def encode_strings(
    sequence: Any, /
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8], int]: ...
