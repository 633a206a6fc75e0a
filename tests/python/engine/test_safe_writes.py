"""A write to a path that fails part way, or cannot start, leaves the old file as it was.

Real failures in a forked child: a file-size limit (RLIMIT_FSIZE) below the new image's size,
and a directory the writer may not create files in (the tests run as root, so the child gives
up its privileges first).
"""

import os
import resource
import shutil
import signal
import tempfile
from pathlib import Path

import pytest

import _korvante as k
from netimage import NetworkImage, large_image, parts_of
from procmem import run_in_child

Core = k._NetworkCore
NOBODY = 65534


@pytest.fixture
def new_data():
    return large_image(20_000)


def write_network(data, path):
    Core.from_bytes(data).write(path)


def write_from_parts(data, path):
    snap = Core.from_bytes(data).take_snapshot()
    Core.write_from_parts(path, *parts_of(snap), snap.banner, snap.run_id, snap.zones,
                          snap.left_drive)


WRITES = pytest.mark.parametrize("write", [write_network, write_from_parts],
                                 ids=["write", "write_from_parts"])


def old_file(directory, mode=0o644):
    """The user's previous network file, which no failed write may touch."""
    path = directory / "network.net"
    path.write_bytes(NetworkImage().bytes())
    path.chmod(mode)
    return path, path.read_bytes()


def write_with_file_size_limit(write, data, path, limit, ignore_signal=True):
    def child():
        # Ignored (as CPython sets it up), the signal leaves the write failing with EFBIG; at
        # its default, it kills the process in the middle of the write.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore_signal else signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        write(data, path)
    return run_in_child(child)


@WRITES
def test_file_size_limit_below_the_image_keeps_the_old_file(tmp_path, new_data, write):
    path, old = old_file(tmp_path)
    image_size = len(Core.from_bytes(new_data).to_bytes())
    outcome = write_with_file_size_limit(write, new_data, path, image_size // 2)
    assert outcome.error[:4] == ("KorvanteIoError", "I/O error: File too large (os error 27)",
                                 "io", None)
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == [path.name]  # the partial image is gone too


@WRITES
def test_killed_part_way_the_old_file_stays(tmp_path, new_data, write):
    path, old = old_file(tmp_path)
    outcome = write_with_file_size_limit(write, new_data, path, 100_000, ignore_signal=False)
    assert outcome.signal_number == signal.SIGXFSZ
    assert path.read_bytes() == old
    # A killed process cannot clean up: only its unfinished temporary file may remain beside.
    assert all(name == path.name or name.startswith(".korvante-")
               for name in os.listdir(tmp_path))


@WRITES
def test_file_size_limit_above_the_image_replaces_the_file(tmp_path, new_data, write):
    path, _ = old_file(tmp_path)
    expected = Core.from_bytes(new_data).to_bytes()
    outcome = write_with_file_size_limit(write, new_data, path, len(expected))
    assert outcome.error is None and outcome.signal_number is None
    assert path.read_bytes() == expected
    assert os.listdir(tmp_path) == [path.name]


@pytest.fixture
def closed_directory():
    """A directory that a non-root user may enter but not write. It lies outside pytest's own
    temporary directories, which only their owner may enter."""
    directory = Path(tempfile.mkdtemp(prefix="korvante-safe-write-"))
    yield directory
    directory.chmod(0o755)
    shutil.rmtree(directory)


def write_without_privileges(write, data, path):
    # NumPy is loaded by the module at its first array; load it here, where every file of the
    # installation can be read, rather than in the child after it has given up its rights.
    Core.from_bytes(data).node_ids()

    def child():
        if os.geteuid() == 0:  # root writes anywhere: become nobody first
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        write(data, path)
    return run_in_child(child)


@WRITES
@pytest.mark.parametrize("file_mode", [0o666, 0o644],
                         ids=["file writable, directory not", "neither writable"])
def test_unwritable_directory_keeps_the_old_file(closed_directory, new_data, file_mode, write):
    path, old = old_file(closed_directory, file_mode)
    closed_directory.chmod(0o555)
    outcome = write_without_privileges(write, new_data, path)
    assert outcome.error[:4] == ("KorvanteIoError", "I/O error: Permission denied (os error 13)",
                                 "io", None)
    assert path.read_bytes() == old
    assert os.listdir(closed_directory) == [path.name]
