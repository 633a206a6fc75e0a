"""Outputs written whole or not at all, the way the engine writes a network file.

A path is followed through its symbolic links to what a write would reach: the links stay, and
their final target is the output. A regular file (or nothing) there is replaced: the output is
made in a new hidden folder beside it, then renamed into its place, so that a failure leaves no
partial output and an existing one as it was; the replaced file's blocks are freed behind the
caller (see release_later). A device or a named pipe cannot be replaced: the
output is made in the system's temporary folder, then written into it. A folder output replaces
only a folder holding nothing but the files its format writes, each a regular file, so that no
other file is ever deleted. Every error names the path the caller gave, never a temporary one.
"""

from __future__ import annotations

import errno
import os
import queue
import re
import secrets
import shutil
import stat
import tempfile
import threading
from collections.abc import Callable, Collection, Iterator
from contextlib import contextmanager
from typing import BinaryIO

from _korvante import KorvanteIoError

# The engine ends the message of an error of the system with its code.
SYSTEM_CODE = re.compile(r"\(os error (\d+)\)$")
MAX_SYMLINKS = 40  # as the kernel follows in one path walk


@contextmanager
def named_errors(target: str) -> Iterator[None]:
    """An operating system's error of any step is raised as an OSError naming the target (the
    caller's path), also when the engine reports it while writing the temporary file."""
    try:
        yield
    except OSError as error:
        if error.errno is None or error.filename == target:
            raise
        raise OSError(error.errno, error.strerror, target) from None
    except KorvanteIoError as error:
        code = SYSTEM_CODE.search(str(error))
        if code is None:
            raise
        number = int(code.group(1))
        raise OSError(number, os.strerror(number), target) from None


def final_target(path: str) -> tuple[str, os.stat_result | None]:
    """The path with the symbolic links at its end followed (those of its folders need not be:
    a rename in a folder reached through a link is a rename in that folder), and its status, None
    when nothing is there."""
    for _ in range(MAX_SYMLINKS + 1):
        try:
            status = os.lstat(path)
        except FileNotFoundError:
            return path, None
        if not stat.S_ISLNK(status.st_mode) or in_proc(path):
            return path, status
        path = os.path.join(os.path.dirname(path), os.readlink(path))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def would_replace(target: str) -> bool:
    """Whether writing the target replaces a file or a folder (rather than making one, or writing
    into a device or a named pipe)."""
    _, status = final_target(target)
    return status is not None and (stat.S_ISREG(status.st_mode) or stat.S_ISDIR(status.st_mode))


def in_proc(path: str) -> bool:
    """Links in /proc (/proc/self/fd/1, reached from /dev/stdout) name open files, not places in a
    folder: they are written through, never replaced."""
    return os.path.realpath(os.path.dirname(path) or ".").startswith("/proc/")


@contextmanager
def replaced_file(target: str) -> Iterator[str]:
    """Yields a path for the caller to write the output to; the output then takes the target's
    place (a regular file or nothing) or is written into it (a device, a named pipe)."""
    with named_errors(target):
        final, status = final_target(target)
        if status is not None and stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if status is None or stat.S_ISREG(status.st_mode):
            with staged_file(final, status) as path:
                yield path
        else:
            with open(final, "wb") as sink, streamed(os.path.basename(final), sink) as path:
                yield path


@contextmanager
def staged_file(final: str, status: os.stat_result | None) -> Iterator[str]:
    # Replacing must not get round a file's own protection: a file this process may not write
    # stays as it is, as it would with a write in place.
    if status is not None and not os.access(final, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
    staging = folder_beside(final)
    try:
        path = os.path.join(staging, os.path.basename(final))
        yield path
        if status is not None:
            os.chmod(path, stat.S_IMODE(status.st_mode))
        make_durable(path)
        replaced = held_open(final) if status is not None else None
        try:
            os.replace(path, final)
        finally:
            if replaced is not None:
                release_later(replaced)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def held_open(path: str) -> int | None:
    """A descriptor of the file about to be replaced, so that the rename only unlinks it, or None
    when it cannot be opened (the rename then frees it)."""
    try:
        # Non-blocking: a file swapped for a named pipe meanwhile must not stop the write.
        return os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None


# Freeing a replaced file's blocks waits on the file system (tens of milliseconds for a file of
# tens of MB where freed blocks are discarded) though it takes almost no CPU: the last
# descriptor of a replaced file is closed on a thread of its own, after the write has returned.
# The output is in place and durable before; only the old blocks are freed later (at the
# latest when the process ends).
_releases: queue.SimpleQueue[int] = queue.SimpleQueue()
_releaser: threading.Thread | None = None
_releaser_lock = threading.Lock()


def release_later(fd: int) -> None:
    global _releaser
    _releases.put(fd)
    with _releaser_lock:
        # A process made by fork has the queue but not the thread: it starts its own.
        if _releaser is None or not _releaser.is_alive():
            _releaser = threading.Thread(target=release_all, name="korvante-release",
                                         daemon=True)
            _releaser.start()


def release_all() -> None:
    while True:
        os.close(_releases.get())


@contextmanager
def streamed(name: str, sink: BinaryIO) -> Iterator[str]:
    """Yields a path in the system's temporary folder; what is written there then goes to sink."""
    with tempfile.TemporaryDirectory(prefix="korvante-") as staging:
        path = os.path.join(staging, name)
        yield path
        with open(path, "rb") as source:
            shutil.copyfileobj(source, sink)
        sink.flush()


def folder_beside(final: str) -> str:
    """A new hidden folder in the final target's folder (where a rename can take it), made as
    any new folder is, so that the umask applies when it becomes a folder output."""
    for _ in range(100):
        path = os.path.join(os.path.dirname(final), f".korvante-{secrets.token_hex(8)}.tmp")
        try:
            os.mkdir(path)
        except FileExistsError:
            continue
        return path
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))


def make_durable(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def replace_file(target: str, write: Callable[[str], object]) -> None:
    """write(path) makes the output at a temporary path; it then replaces (or goes into) the
    target."""
    with replaced_file(target) as path:
        write(path)


def write_to(sink: BinaryIO, write: Callable[[str], object]) -> None:
    """write(path) makes the output at a temporary path; its bytes then go to sink (standard
    output)."""
    with streamed("output", sink) as path:
        write(path)


def replace_folder(target: str, fill: Callable[[str], object], *, files: Collection[str],
                   writer: str) -> None:
    """fill(path) fills a new folder at a temporary path; it then takes the target's place. An
    existing target is replaced only when it is a folder holding nothing but the files (the
    ones that writer, named in errors, writes)."""
    with named_errors(target):
        final, status = final_target(target)
        if status is not None:
            check_replaceable(target, final, status, files, writer)
        staging = folder_beside(final)
        try:
            fill(staging)
            if status is None:
                os.rename(staging, final)
            else:
                os.chmod(staging, stat.S_IMODE(status.st_mode))
                swap(staging, final)
        finally:
            shutil.rmtree(staging, ignore_errors=True)


class ExistingOutput(FileExistsError):
    """What is at a folder output's path, which the writer will not replace: the path, then why."""

    def __str__(self) -> str:
        return f"{self.filename} {self.strerror}"


def check_replaceable(target: str, final: str, status: os.stat_result, files: Collection[str],
                      writer: str) -> None:
    if not stat.S_ISDIR(status.st_mode):
        raise ExistingOutput(errno.EEXIST, f"exists and is not a folder; {writer} replaces only "
                                           "a folder it wrote", target)
    # As with a file: a folder this process may not write (nor so delete its files from)
    # stays as it is, rather than being put aside and then found undeletable.
    if not os.access(final, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), target)
    names = set(os.listdir(final))
    others = sorted(names - set(files))
    if others:
        raise ExistingOutput(errno.EEXIST, f"holds {others[0]!r}, which {writer} does not write; "
                                           "it replaces only a folder holding nothing but "
                                           f"{', '.join(sorted(files))}", target)
    # A name the writer writes may still hold what it never made (a folder of a user's files, a
    # link, a device): only regular files are deleted with the folder.
    for name in sorted(names):
        if not stat.S_ISREG(os.lstat(os.path.join(final, name)).st_mode):
            raise ExistingOutput(errno.EEXIST, f"holds {name!r}, which is not a regular file; "
                                               f"{writer} replaces only files it wrote", target)


def swap(new: str, final: str) -> None:
    """Puts the folder new in place of the folder final, which is then deleted."""
    old = new + ".old"
    os.rename(final, old)
    try:
        os.rename(new, final)
    except BaseException:
        os.rename(old, final)
        raise
    shutil.rmtree(old)
