"""A hand-made Arrow producer for tests: the C data interface's structs (ctypes) over exact-size
NumPy buffers, so that a sanitizer sees any read outside them (the buffers of Arrow libraries are
padded and would hide it). Structures can be broken field by field, and the producer counts the
releases of what it hands over. Needs no Arrow library."""

from __future__ import annotations

import ctypes
from collections.abc import Sequence
from typing import Any

import numpy as np


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


# Function pointer types; calling one with no argument gives NULL.
ReleaseSchema = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ReleaseArray = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
StreamPointer = ctypes.POINTER(ArrowArrayStream)
GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, StreamPointer, ctypes.POINTER(ArrowSchema))
GetNext = ctypes.CFUNCTYPE(ctypes.c_int, StreamPointer, ctypes.POINTER(ArrowArray))
GetLastError = ctypes.CFUNCTYPE(ctypes.c_void_p, StreamPointer)
ReleaseStream = ctypes.CFUNCTYPE(None, StreamPointer)

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ReleaseSchema),
    ("private_data", ctypes.c_void_p),
]

ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ReleaseArray),
    ("private_data", ctypes.c_void_p),
]

ArrowArrayStream._fields_ = [
    ("get_schema", GetSchema), ("get_next", GetNext), ("get_last_error", GetLastError),
    ("release", ReleaseStream), ("private_data", ctypes.c_void_p),
]

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
LAST_ERROR = ctypes.create_string_buffer(b"the producer gave up")
# The capsule names live as long as the module (a capsule keeps only the pointer).
CAPSULE_NAMES = {"schema": b"arrow_schema", "array": b"arrow_array",
                 "stream": b"arrow_array_stream"}


def copy_into(out: Any, struct: ctypes.Structure) -> None:
    """Writes the struct where the pointer `out` points (a consumer's struct)."""
    ctypes.memmove(out, ctypes.addressof(struct), ctypes.sizeof(struct))


def bitmap(bits: Sequence[bool | int]) -> np.ndarray:
    """A validity or boolean bitmap, exactly as many bytes as the bits need."""
    return np.packbits(np.asarray(bits, dtype=bool), bitorder="little")


def string_buffers(values: Sequence[str], large: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """The offsets and the data of utf8 (or large utf8) strings."""
    encoded = [v.encode() for v in values]
    offsets = np.cumsum([0] + [len(e) for e in encoded]).astype(np.int64 if large else np.int32)
    return offsets, np.frombuffer(b"".join(encoded), dtype=np.uint8).copy()


def view_buffers(values: Sequence[str], buffer_count: int = 1) -> list[np.ndarray]:
    """The views of utf8-view strings and their data buffers (values over 12 bytes are stored
    out of line, in turn across `buffer_count` buffers), then the buffer sizes."""
    views = np.zeros((len(values), 16), dtype=np.uint8)
    data: list[bytes] = [b""] * buffer_count
    for i, value in enumerate(values):
        encoded = value.encode()
        views[i, :4] = np.frombuffer(np.int32(len(encoded)).tobytes(), np.uint8)
        if len(encoded) <= 12:
            views[i, 4:4 + len(encoded)] = np.frombuffer(encoded, np.uint8)
            continue
        b = i % buffer_count
        place = np.array([b, len(data[b])], dtype=np.int32).view(np.uint8)
        views[i, 4:8] = np.frombuffer(encoded[:4], np.uint8)
        views[i, 8:16] = place
        data[b] += encoded
    buffers = [np.frombuffer(d, dtype=np.uint8).copy() for d in data]
    return [views.reshape(-1), *buffers, np.array([len(d) for d in data], dtype=np.int64)]


class Producer:
    """Makes structures and keeps every object they point into alive; counts the releases of
    the structures it hands over."""

    def __init__(self) -> None:
        self.keep: list[Any] = []
        self.handed = 0
        self.released = 0

        def release_schema(schema: Any) -> None:
            self.released += 1
            schema.contents.release = ReleaseSchema()

        def release_array(array: Any) -> None:
            self.released += 1
            array.contents.release = ReleaseArray()

        self.release_schema = ReleaseSchema(release_schema)
        self.release_array = ReleaseArray(release_array)
        # Children and dictionaries belong to their parent, whose release frees them.
        self.ignore_schema = ReleaseSchema(lambda schema: None)
        self.ignore_array = ReleaseArray(lambda array: None)

    def address(self, buffer: np.ndarray | int | None) -> int | None:
        if buffer is None or isinstance(buffer, int):
            return buffer
        assert buffer.flags.c_contiguous
        self.keep.append(buffer)
        return buffer.ctypes.data

    def schema(self, fmt: str, name: str = "x", children: Sequence[ArrowSchema] = (),
               dictionary: ArrowSchema | None = None) -> ArrowSchema:
        schema = ArrowSchema(fmt.encode(), name.encode(), None, 2, len(children))
        if children:
            schema.children = (ctypes.POINTER(ArrowSchema) * len(children))(
                *[ctypes.pointer(c) for c in children])
        if dictionary is not None:
            schema.dictionary = ctypes.pointer(dictionary)
        schema.release = self.ignore_schema
        self.keep.append(schema)
        return schema

    def array(self, length: int, buffers: Sequence[np.ndarray | int | None], offset: int = 0,
              null_count: int | None = None, children: Sequence[ArrowArray | None] = (),
              dictionary: ArrowArray | None = None) -> ArrowArray:
        """An array; the null count is 0 without a validity buffer, else unknown (-1)."""
        if null_count is None:
            null_count = -1 if buffers and buffers[0] is not None else 0
        array = ArrowArray(length, null_count, offset, len(buffers), len(children))
        if buffers:
            array.buffers = (ctypes.c_void_p * len(buffers))(*[self.address(b) for b in buffers])
        if children:
            pointers = [ctypes.POINTER(ArrowArray)() if c is None else ctypes.pointer(c)
                        for c in children]
            array.children = (ctypes.POINTER(ArrowArray) * len(children))(*pointers)
        if dictionary is not None:
            array.dictionary = ctypes.pointer(dictionary)
        array.release = self.ignore_array
        self.keep.append(array)
        return array

    def handed_over(self, struct: ArrowSchema | ArrowArray) -> ArrowSchema | ArrowArray:
        """A copy of a top-level struct whose release is counted."""
        copy = type(struct).from_buffer_copy(struct)
        schema = isinstance(struct, ArrowSchema)
        copy.release = self.release_schema if schema else self.release_array
        self.handed += 1
        self.keep.append(copy)
        return copy

    def capsule(self, kind: str, struct: Any) -> object:
        return PyCapsule_New(ctypes.addressof(struct), CAPSULE_NAMES[kind], None)

    def array_source(self, schema: ArrowSchema, array: ArrowArray) -> object:
        """An object with __arrow_c_array__ giving the schema and the array."""
        producer = self

        class Source:
            def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
                return (producer.capsule("schema", producer.handed_over(schema)),
                        producer.capsule("array", producer.handed_over(array)))

        return Source()

    def stream_source(self, schema: ArrowSchema, batches: Sequence[ArrowArray],
                      fail_at: int | None = None, missing: Sequence[str] = ()) -> Any:
        """An object with __arrow_c_stream__ over the batches; call `fail_at` fails (0: the
        schema, k: the k-th batch), and the callbacks named in `missing` are NULL. `.capsule`
        is the last capsule handed out."""
        producer = self
        calls = []

        def get_schema(stream: Any, out: Any) -> int:
            calls.append(0)
            if fail_at == 0:
                return 5
            copy_into(out, producer.handed_over(schema))
            return 0

        def get_next(stream: Any, out: Any) -> int:
            calls.append(0)
            if fail_at == len(calls) - 1:
                return 5
            index = len(calls) - 2
            if index >= len(batches):
                out.contents.release = ReleaseArray()
                return 0
            copy_into(out, producer.handed_over(batches[index]))
            return 0

        def release(stream: Any) -> None:
            producer.released += 1
            stream.contents.release = ReleaseStream()

        callbacks = (GetSchema(get_schema), GetNext(get_next),
                     GetLastError(lambda stream: ctypes.addressof(LAST_ERROR)),
                     ReleaseStream(release))
        self.keep.append(callbacks)

        class Source:
            capsule: object = None

            def __arrow_c_stream__(self, requested_schema: object = None) -> object:
                stream = ArrowArrayStream(*callbacks)
                for name in missing:
                    setattr(stream, name, type(getattr(stream, name))())
                producer.keep.append(stream)
                producer.handed += 1
                self.capsule = producer.capsule("stream", stream)
                return self.capsule

        return Source()
