"""Network files from anywhere: local paths (read by the engine straight from disk), bytes, binary
file objects, compressed files and, through fsspec, URLs such as s3://, gs:// or memory://.

Compression follows pandas' ``compression="infer"``: a path (or a file object's name) ending in
.gz, .bz2, .xz or .zst is decompressed on reading and compressed on writing; ``compression=``
names one ("gzip", "bz2", "xz", "zstd") or None for none.
"""

from __future__ import annotations

import contextlib
import errno
import os
from collections.abc import Iterator
from typing import IO, Any, Callable, Union

import numpy as np
import numpy.typing as npt

from .._tables.optional import import_optional
from .outputs import replace_file

Compression = Union[str, None]
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]

SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}
NAMES = ("gzip", "bz2", "xz", "zstd")


def str_path(value: str | os.PathLike[str], argument: str) -> str:
    """A path as str; a path that gives bytes is refused."""
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{argument} must be a str path or an os.PathLike giving one, not a bytes "
                        "path")
    return path


def native_source(source: Any, compression: str | None = "infer") -> str | npt.NDArray[np.uint8]:
    """A path as str, or the bytes of a file as a uint8 array over the caller's buffer (or of
    a file object, a compressed file or a URL)."""
    found = read_source(source, compression)
    if found is not None:
        return found
    if isinstance(source, (str, os.PathLike)):
        return str_path(source, "source")
    try:
        view = memoryview(source)
    except TypeError:
        raise TypeError(
            "source must be a path (str or os.PathLike), a bytes-like object holding a "
            f"network file or a binary file object, not {type(source).__name__}"
        ) from None
    return np.frombuffer(view, dtype=np.uint8)


def is_url(path: str) -> bool:
    """A URL for fsspec (s3://, gs://, memory://, ...); file:// and Windows drives are local."""
    scheme, separator, _ = path.partition("://")
    return bool(separator) and len(scheme) > 1 and scheme != "file"


def split_compression(name: str) -> tuple[str, str]:
    """The name without its compression suffix (.gz, .bz2, .xz or .zst, in any case), and that
    suffix ("" when it has none): city.gpkg.gz gives city.gpkg and .gz."""
    base, suffix = os.path.splitext(name)
    return (base, suffix) if suffix.lower() in SUFFIXES else (name, "")


def local_folder(path: str) -> str:
    """The path of a folder, which is read and written on this machine only: a URL is refused
    here rather than taken for a local folder named after its scheme."""
    if is_url(path):
        raise ValueError(f"{path} is a URL; folders are read and written on this machine only "
                         "(give a local folder)")
    return path


def compression_of(name: str | None, compression: Compression) -> str | None:
    """The compression to apply: the one named, or the one the name's extension shows."""
    if compression == "infer":
        return SUFFIXES.get(split_compression(name or "")[1].lower())
    if compression is not None and compression not in NAMES:
        raise ValueError(f"compression must be 'infer', None, 'gzip', 'bz2', 'xz' or 'zstd' "
                         f"(got {compression!r})")
    return compression


def codec(compression: str) -> Any:
    """The module whose compress and decompress work the given compression."""
    if compression == "zstd":
        return import_optional("zstandard", "zstd compression")
    import bz2
    import gzip
    import lzma

    return {"gzip": gzip, "bz2": bz2, "xz": lzma}[compression]


def decompressed(data: bytes, compression: str | None) -> bytes:
    if compression is None:
        return data
    if compression == "zstd":
        result: bytes = codec("zstd").ZstdDecompressor().decompressobj().decompress(data)
        return result
    result = codec(compression).decompress(data)
    return result


def compressed(data: bytes, compression: str | None) -> bytes:
    if compression is None:
        return data
    if compression == "zstd":
        result: bytes = codec("zstd").ZstdCompressor().compress(data)
        return result
    result = codec(compression).compress(data)
    return result


def is_file_object(value: Any, method: str) -> bool:
    return callable(getattr(value, method, None)) and not isinstance(value, (str, bytes,
                                                                             os.PathLike))


def file_name(file: Any) -> str | None:
    """A file object's name when it is a path (an open file's), else None (a BytesIO's)."""
    name = getattr(file, "name", None)
    return name if isinstance(name, str) else None


def file_object_bytes(source: Any, compression: Compression) -> bytes:
    """What a binary file object holds, decompressed as its name or compression= says."""
    data = source.read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source must be opened in binary mode (its read() gave "
                        f"{type(data).__name__})")
    return decompressed(bytes(data), compression_of(file_name(source), compression))


def path_bytes(path: str) -> bytes:
    """The bytes of a local file, or of a URL through fsspec."""
    if is_url(path):
        fsspec = import_optional("fsspec", f"reading {path}")
        with fsspec.open(path, "rb") as handle:
            data: bytes = handle.read()
            return data
    with open(path, "rb") as handle:
        return handle.read()


def read_source(source: Any, compression: Compression) -> str | npt.NDArray[np.uint8] | None:
    """A local path for the engine, or the bytes of the file; None when the source is neither a
    file object, a compressed path nor a URL (the caller then takes it as it always has)."""
    if is_file_object(source, "read"):
        return as_array(file_object_bytes(source, compression))
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not isinstance(path, str):
            return None
        kind = compression_of(path, compression)
        if kind is None and not is_url(path):
            return path
        with engine_errors():
            return as_array(decompressed(path_bytes(path), kind))
    if compression not in ("infer", None):
        return as_array(decompressed(bytes(memoryview(source)), compression_of(None,
                                                                               compression)))
    return None


@contextlib.contextmanager
def engine_errors() -> Iterator[None]:
    """An operating system's refusal to read a compressed file or a URL raised as the engine
    raises it for a plain path: a KorvanteIoError (kind "io", no offset) with the same text."""
    try:
        yield
    except OSError as error:
        from _korvante import KorvanteIoError

        # fsspec's filesystems raise the OSError subclass without an error number.
        number = error.errno or ERROR_NUMBERS.get(type(error))
        reason = f"{os.strerror(number)} (os error {number})" if number else str(error)
        refusal = KorvanteIoError(f"I/O error: {reason}")
        refusal.kind, refusal.offset = "io", None
        raise refusal from error


# The error number of each OSError subclass that names one failure.
ERROR_NUMBERS = {FileNotFoundError: errno.ENOENT, PermissionError: errno.EACCES,
                 IsADirectoryError: errno.EISDIR, NotADirectoryError: errno.ENOTDIR,
                 FileExistsError: errno.EEXIST}


def as_array(data: bytes) -> npt.NDArray[np.uint8]:
    return np.frombuffer(data, dtype=np.uint8)


def write_target(target: Any, compression: Compression, image: Callable[[], bytes]) -> Any:
    """Writes the file's bytes to a file object, a URL or a compressed path and returns None;
    returns the target when the engine is to write it itself (a plain local path, or anything
    else, which the engine's path check then names)."""
    if is_file_object(target, "write"):
        target.write(compressed(image(), compression_of(file_name(target), compression)))
        return None
    path = os.fspath(target) if isinstance(target, (str, os.PathLike)) else None
    if not isinstance(path, str):
        return target
    kind = compression_of(path, compression)
    if is_url(path):
        fsspec = import_optional("fsspec", f"writing {path}")
        data = compressed(image(), kind)  # made whole before the target is opened
        with fsspec.open(path, "wb") as handle:
            handle.write(data)
        return None
    if kind is None:
        return path
    data = compressed(image(), kind)

    def write(temporary: str) -> None:
        with open(temporary, "wb") as handle:
            handle.write(data)

    replace_file(path, write)
    return None
