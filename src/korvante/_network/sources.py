"""Network files from anywhere: local paths (read by the engine straight from disk), bytes, binary
file objects, compressed files and, through fsspec, URLs such as s3://, gs:// or memory://
(file:// URLs are local paths).

Compression follows pandas' ``compression="infer"``: a path (or a file object's name) ending in
.gz, .bz2, .xz or .zst is decompressed on reading and compressed on writing; ``compression=``
names one ("gzip", "bz2", "xz", "zstd") or None for none. Every gzip member, bz2 or xz stream
and zstd frame is read, as the command-line tools read them.

A file object, a compressed file or a URL is unpacked a piece at a time into a temporary file
in the system's temporary folder (``tempfile.gettempdir()``: TMPDIR chooses it), which the
engine reads by path and which is removed once read: its bytes are never held whole, beside the
network or twice. Its header is checked as soon as it is in, so that what is not a network file
is refused after its first records, not after the whole of it is unpacked.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import tempfile
import urllib.parse
import urllib.request
from collections.abc import Iterator
from typing import IO, Any, Callable, Protocol, Union

import numpy as np
import numpy.typing as npt

from _korvante import KorvanteError

from .. import _native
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


EngineSource = Union[str, npt.NDArray[np.uint8]]


@contextlib.contextmanager
def engine_source(source: Any, compression: str | None = "infer", *,
                  header_only: bool = False) -> Iterator[EngineSource]:
    """What the engine reads of a source: a local path as str, a bytes-like object's bytes as a
    uint8 array over the caller's buffer, and anything else unpacked into a temporary file (see
    above), given by its path and removed on leaving. With header_only, a source that must be
    unpacked is read only until its header is whole, and that start is given as bytes."""
    stream = source_stream(source, compression)
    if stream is None:
        yield plain_source(source)
        return
    with contextlib.ExitStack() as cleanup:
        with engine_errors():
            raw = cleanup.enter_context(stream)  # a file object of the caller's stays open
            reader = unpacking(raw, compression_of(stream_name(source), compression))
            if reader is not raw:
                cleanup.callback(reader.close)
            start, settled = header_bytes(reader)
            found = (as_array(bytes(start)) if header_only and settled
                     else cleanup.enter_context(unpacked(start, reader)))
            del start  # held no longer than the unpacking
        yield found


def plain_source(source: Any) -> EngineSource:
    """A path as str, or a bytes-like object's bytes as a uint8 array over its buffer."""
    if isinstance(source, (str, os.PathLike)):
        return local_path(str_path(source, "source"))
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
    return bool(separator) and len(scheme) > 1 and scheme.lower() != "file"


def local_path(path: str) -> str:
    """The path of a file:// URL (on this machine: no host, or localhost), else the path as it
    is."""
    if path[:7].lower() != "file://":
        return path
    parts = urllib.parse.urlsplit(path)
    if parts.netloc not in ("", "localhost"):
        raise ValueError(f"{path} names a file on another machine ({parts.netloc}); a file:// "
                         "URL is read and written on this machine only")
    return urllib.request.url2pathname(parts.path)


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
    return local_path(path)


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
    reader = unpacking(io.BytesIO(data), compression)
    with contextlib.closing(reader):
        return reader.read()


class Reader(Protocol):
    """What a file object, or a decompressor over one, is read through."""

    def read(self, size: int = -1, /) -> bytes: ...

    def close(self) -> None: ...


def unpacking(raw: IO[bytes], compression: str | None) -> Reader:
    """A reader of what raw holds, decompressed as compression says (every gzip member, bz2 or
    xz stream and zstd frame), that leaves raw open when it is closed."""
    if compression is None:
        return raw
    if compression == "zstd":
        reader: Reader = codec("zstd").ZstdDecompressor().stream_reader(
            raw, read_across_frames=True, closefd=False)
        return reader
    import bz2
    import gzip
    import lzma

    if compression == "gzip":
        return gzip.GzipFile(fileobj=raw, mode="rb")
    return bz2.BZ2File(raw) if compression == "bz2" else lzma.LZMAFile(raw)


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
    check_binary(data)
    return decompressed(bytes(data), compression_of(file_name(source), compression))


def check_binary(data: object) -> None:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source must be opened in binary mode (its read() gave "
                        f"{type(data).__name__})")


def path_bytes(path: str) -> bytes:
    """The bytes of a local file, or of a URL through fsspec."""
    with path_stream(path) as handle:
        data: bytes = handle.read()
        return data


@contextlib.contextmanager
def path_stream(path: str) -> Iterator[IO[bytes]]:
    """A local file, or a URL through fsspec, opened for reading."""
    if is_url(path):
        fsspec = import_optional("fsspec", f"reading {path}")
        with fsspec.open(path, "rb") as handle:
            yield handle
    else:
        with open(local_path(path), "rb") as handle:
            yield handle


def file_start(path: str, size: int) -> bytes:
    """The first size bytes of a file (or fewer, when it is shorter), decompressed as its name
    says."""
    with path_stream(path) as raw:
        reader = unpacking(raw, compression_of(path, "infer"))
        with contextlib.closing(reader):
            start: bytes = reader.read(size)
            return start


def source_stream(source: Any,
                  compression: Compression) -> contextlib.AbstractContextManager[IO[bytes]] | None:
    """The raw bytes of a source to unpack (a file object, left open; a compressed path, a URL,
    a compressed bytes-like object), opened on entering; None for one the engine reads as it
    is (a plain local path, a bytes-like object)."""
    if is_file_object(source, "read"):
        check_binary(source.read(0))
        return contextlib.nullcontext(source)
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not isinstance(path, str) or (compression_of(path, compression) is None
                                         and not is_url(path)):
            return None
        return path_stream(path)
    if compression not in ("infer", None):
        return contextlib.nullcontext(io.BytesIO(memoryview(source)))
    return None


def stream_name(source: Any) -> str | None:
    """The name whose extension tells a source's compression."""
    if isinstance(source, (str, os.PathLike)):
        return str(os.fspath(source))
    return file_name(source) if is_file_object(source, "read") else None


# Bytes unpacked at a time; and the most of a file's start held to check its header (a header
# larger than that is checked by the engine once the file is unpacked).
CHUNK = 1 << 20
HEADER_LIMIT = 1 << 22


def header_bytes(reader: Reader) -> tuple[bytearray, bool]:
    """The start of the file up to the end of its header (or the whole file, when it ends
    before), refused as the engine refuses it as soon as it is not a network file's; and
    whether that start settles the header (false when the header is larger than HEADER_LIMIT)."""
    start = bytearray()
    while len(start) < HEADER_LIMIT:
        chunk = reader.read(min(CHUNK, HEADER_LIMIT - len(start)))
        if not chunk or header_is_whole(start + chunk):
            return start + chunk, True
        start += chunk
    return start, False


def header_is_whole(start: bytearray) -> bool:
    """Whether the start of a file holds its whole header; the engine's error when that start
    is not a network file's."""
    try:
        _native.read_header(np.frombuffer(start, dtype=np.uint8))
    except KorvanteError as error:
        if error.kind == "unexpected_eof":
            return False
        raise
    return True


@contextlib.contextmanager
def unpacked(start: bytearray, reader: Reader) -> Iterator[str]:
    """The path of a new temporary file holding the start of a file and then the rest of it,
    which reader gives; removed on leaving."""
    handle, path = tempfile.mkstemp(prefix="korvante-", suffix=".net")
    try:
        with os.fdopen(handle, "wb") as sink:
            sink.write(start)
            while chunk := reader.read(CHUNK):
                sink.write(chunk)
        yield path
    finally:
        os.unlink(path)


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
    path = local_path(path)
    if kind is None:
        return path
    data = compressed(image(), kind)

    def write(temporary: str) -> None:
        with open(temporary, "wb") as handle:
            handle.write(data)

    replace_file(path, write)
    return None
