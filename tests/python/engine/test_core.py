"""_NetworkCore: opening, properties, accessors, writing, the consumed state and threads."""

import fcntl
import os
import pathlib
import struct
import termios
import threading
import time

import numpy as np
import pytest

import _korvante as k
from netimage import SANITIZED, NetworkImage, exact, large_image, parts_of

Core = k._NetworkCore
CONSUMED = "_NetworkCore has already been consumed"


@pytest.fixture(params=["path", "str", "bytes"])
def open_core(request, tmp_path):
    """Opens an image's bytes through _NetworkCore.open (pathlib or str) or from_bytes."""
    def opener(data):
        if request.param == "bytes":
            return Core.from_bytes(data)
        path = tmp_path / "core.net"
        path.write_bytes(data)
        return Core.open(path if request.param == "path" else str(path))
    return opener


def test_properties(open_core, image):
    core = open_core(image.bytes())
    assert (core.banner, core.run_id, core.zones, core.left_drive) == (
        "NET test network", "R7", 3, True)
    assert (core.node_row_count, core.link_row_count) == (3, 3)
    assert repr(core) == "_NetworkCore(node_row_count=3, link_row_count=3)"
    for name in ["banner", "run_id", "zones", "left_drive", "node_row_count"]:
        with pytest.raises(AttributeError):
            setattr(core, name, 1)


def test_schemas(open_core, image):
    core = open_core(image.bytes())
    assert [repr(f) for f in core.node_schema().fields()] == [
        'FieldDef(name="x", field_type="numeric")',
        'FieldDef(name="y", field_type="numeric")',
        'FieldDef(name="name", field_type="string", max_size=12)',
    ]
    assert core.link_schema().field_names() == ["length", "label"]
    assert core.node_schema() is not core.node_schema()


@pytest.mark.parametrize("method, expected", [
    ("node_ids", [1, 2, 5]),
    ("link_a", [1, 2, 5]),
    ("link_b", [2, 5, 1]),
])
def test_identifier_arrays_are_fresh_copies(open_core, image, method, expected):
    core = open_core(image.bytes())
    ids = getattr(core, method)()
    assert ids.dtype == np.int32 and ids.shape == (3,)
    assert ids.flags.c_contiguous and ids.flags.writeable
    assert ids.tolist() == expected
    ids[0] = 99
    again = getattr(core, method)()
    assert again.tolist() == expected and again is not ids


def test_lookup_tables_are_fresh_copies(open_core, image):
    core = open_core(image.bytes())
    speed = core.speed_table()
    assert speed.dtype == np.float64 and speed.shape == (9, 99)
    assert speed.flags.c_contiguous and speed.flags.writeable
    assert speed[1, 0] == image.speed[99]
    assert speed.ravel().tolist() == image.speed
    assert core.capacity_table().ravel().tolist() == image.capacity
    speed[:] = -1
    assert core.speed_table().ravel().tolist() == image.speed


def test_write_and_to_bytes(tmp_path, image):
    core = Core.from_bytes(image.bytes())
    target = tmp_path / "out.net"
    assert core.write(target) is None
    image_bytes = core.to_bytes()
    assert target.read_bytes() == image_bytes == bytes(core)
    assert repr(core) == "_NetworkCore(node_row_count=3, link_row_count=3)"
    again = Core.from_bytes(image_bytes)
    assert again.to_bytes() == image_bytes
    assert again.node_string_column("name") == ["alpha", "", "gamma"]
    assert again.speed_table().ravel().tolist() == image.speed
    assert (again.banner, again.run_id, again.zones, again.left_drive) == (
        "NET test network", "R7", 3, True)


def test_write_errors_leave_the_object_live(tmp_path, image):
    core = Core.from_bytes(image.bytes())
    with pytest.raises(k.KorvanteIoError) as info:
        core.write(tmp_path / "missing-dir" / "out.net")
    assert (info.value.kind, info.value.offset) == ("io", None)
    assert info.value.args[0].startswith("I/O error: ")
    assert core.node_row_count == 3


def test_empty_network():
    image = NetworkImage()
    image.nodes, image.links = [], []
    core = Core.from_bytes(image.bytes())
    ids = core.node_ids()
    assert ids.dtype == np.int32 and ids.shape == (0,)
    assert core.link_a().shape == (0,) and core.link_b().dtype == np.int32
    assert core.node_row_count == 0
    assert repr(core) == "_NetworkCore(node_row_count=0, link_row_count=0)"


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


@pytest.mark.parametrize("path, type_name", [
    (b"/tmp/x.net", "bytes"),
    (FsPath(b"/tmp/x.net"), "bytes"),
    (FsPath(7), "FsPath"),
    (7, "int"),
    (bytearray(b"x"), "bytearray"),
])
def test_path_argument_refused(path, type_name):
    message = f"argument 'path': '{type_name}' object is not an instance of 'str'"
    with pytest.raises(TypeError, match=exact(message)):
        Core.open(path)
    with pytest.raises(TypeError, match=exact(message)):
        k.NetworkInfoResult.open(path)
    with pytest.raises(TypeError, match=exact(message)):
        Core.open_fields(path, [], [])


def test_path_argument_none(sample_path):
    with pytest.raises(TypeError, match=exact(
            "argument 'path': 'None' is not an instance of 'str'")):
        Core.open(None)
    assert Core.open(FsPath(str(sample_path))).zones == 3


NUL_PATH_CALLS = {
    "open": lambda path, data: Core.open(path),
    "open_fields": lambda path, data: Core.open_fields(path, [], []),
    "info": lambda path, data: k.NetworkInfoResult.open(path),
    "write": lambda path, data: Core.from_bytes(data).write(path),
    "write_from_parts": lambda path, data: Core.write_from_parts(
        path, *parts_of(Core.from_bytes(data).take_snapshot())),
}


@pytest.mark.parametrize("call", NUL_PATH_CALLS.values(), ids=NUL_PATH_CALLS.keys())
@pytest.mark.parametrize("name", ["core.net\0ignored", "\0", "a\0b.net"])
def test_path_holding_nul_is_an_io_error(tmp_path, sample_path, call, name):
    # Cut at the NUL, the path would name an existing file: nothing may be read or written.
    target = tmp_path / "core.net"
    target.write_bytes(sample_path.read_bytes())
    with pytest.raises(k.KorvanteIoError, match=exact(
            "I/O error: file name contained an unexpected NUL byte")) as caught:
        call(os.path.join(str(tmp_path), name), sample_path.read_bytes())
    assert (caught.value.kind, caught.value.offset) == ("io", None)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["core.net", "sample.net"]
    assert target.read_bytes() == sample_path.read_bytes()


def test_nul_path_of_write_from_parts_is_reached_after_assembly(tmp_path, sample_bytes):
    parts = list(parts_of(Core.from_bytes(sample_bytes).take_snapshot()))
    parts[1] = [("x", "numeric"), ("x", "numeric"), ("name", "string")]  # a repeated field
    with pytest.raises(k.KorvanteValidationError):
        Core.write_from_parts(str(tmp_path / "a\0b.net"), *parts)
    assert list(tmp_path.iterdir()) == []


def test_from_bytes_argument(image):
    with pytest.raises(TypeError, match=exact(
            "argument 'bytes': 'bytearray' object is not an instance of 'bytes'")):
        Core.from_bytes(bytearray(image.bytes()))
    with pytest.raises(TypeError, match=exact(
            "argument 'bytes': 'None' is not an instance of 'bytes'")):
        Core.from_bytes(None)


def test_open_errors(tmp_path):
    with pytest.raises(k.KorvanteIoError, match=exact(
            "I/O error: No such file or directory (os error 2)")) as missing:
        Core.open(tmp_path / "missing.net")
    assert (missing.value.kind, missing.value.offset) == ("io", None)
    with pytest.raises(k.KorvanteIoError, match=exact(
            "at byte offset 0: I/O error: Is a directory (os error 21)")) as directory:
        Core.open(tmp_path)
    assert (directory.value.kind, directory.value.offset) == ("io", 0)


# Every instance method and property, called with valid arguments.
INSTANCE_CALLS = [
    ("banner", None), ("run_id", None), ("zones", None), ("left_drive", None),
    ("node_row_count", None), ("link_row_count", None),
    ("node_schema", ()), ("link_schema", ()), ("node_ids", ()), ("link_a", ()), ("link_b", ()),
    ("speed_table", ()), ("capacity_table", ()), ("node_numeric_column", ("x",)),
    ("node_string_column", ("name",)), ("link_numeric_column", ("length",)),
    ("link_string_column", ("label",)), ("take_snapshot", ()), ("to_bytes", ()),
    ("__bytes__", ()),
]


def call(core, name, args):
    return getattr(core, name) if args is None else getattr(core, name)(*args)


def test_consumed_object(sample_bytes, tmp_path):
    core = Core.from_bytes(sample_bytes)
    core.take_snapshot()
    assert repr(core) == "_NetworkCore(consumed=True)"
    for name, args in INSTANCE_CALLS:
        with pytest.raises(RuntimeError, match=exact(CONSUMED)):
            call(core, name, args)
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        bytes(core)
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        core.write(tmp_path / "unused.net")
    assert not (tmp_path / "unused.net").exists()
    # the static methods are unaffected
    assert core.from_bytes(sample_bytes).node_row_count == 3
    assert core.validate_schema([], []).zones == 0


def test_two_threads_read_large_networks_at_once(tmp_path):
    rows = 20_000 if SANITIZED else 200_000
    data = large_image(rows)
    path = tmp_path / "large.net"
    path.write_bytes(data)
    barrier = threading.Barrier(2)
    results = {}

    def read(key, opener):
        barrier.wait()
        core = opener()
        results[key] = (core.link_row_count, core.link_numeric_column("length")[-1],
                        core.node_string_column("tag")[-1])

    threads = [threading.Thread(target=read, args=("path", lambda: Core.open(path))),
               threading.Thread(target=read, args=("bytes", lambda: Core.from_bytes(data)))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    expected = (rows, (rows - 1) * 1.5, f"n{rows // 2 % 1000}")
    assert results == {"path": expected, "bytes": expected}


def bytes_waiting(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def test_take_snapshot_refused_while_a_write_runs(tmp_path):
    core = Core.from_bytes(large_image(20_000))
    expected = core.to_bytes()
    assert len(expected) > 1 << 18  # more than a pipe holds: the write must wait for us
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    failures = []

    def write():
        try:
            core.write(pipe)
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        deadline = time.monotonic() + 60
        while bytes_waiting(reader) == 0 and writer.is_alive():
            assert time.monotonic() < deadline
            time.sleep(0.001)
        # The write has begun and holds its shared access while it waits for the pipe.
        with pytest.raises(RuntimeError, match=exact("Already borrowed")):
            core.take_snapshot()
        assert core.node_row_count == 10_000  # shared access is still granted
        os.set_blocking(reader, True)
        received = bytearray()
        while chunk := os.read(reader, 1 << 16):
            received += chunk
    finally:
        writer.join()
        os.close(reader)
    assert failures == []
    assert bytes(received) == expected
    assert core.take_snapshot().link_a().shape == (20_000,)


def test_accepts_pathlib_paths(sample_path):
    assert Core.open(pathlib.Path(sample_path)).node_row_count == 3
