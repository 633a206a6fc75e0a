"""What every subcommand shares: errors in one line (a caller's mistake as a UserError, a file's
error with its kind and offset), options named as the command names them, and outputs written
whole (or to standard output with "-")."""

from __future__ import annotations

import argparse
import json
import os
import re
from collections.abc import Callable, Collection
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

from _korvante import KorvanteError

EXIT_OK, EXIT_DIFFERENT, EXIT_ERROR = 0, 1, 2

if TYPE_CHECKING:
    Commands = argparse._SubParsersAction["Parser"]


class UserError(Exception):
    """A mistake of the caller's, reported in one line."""


class Parser(argparse.ArgumentParser):
    """argparse with errors in one line: "korvante: error: ..." and exit status 2.

    A value that begins with a minus and a digit is a value, never an option: argparse takes
    only plain numbers so, and would refuse ``--bbox -96.8,43.5,-96.7,43.6`` west of Greenwich.
    No option of the command begins with a digit.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = re.compile(r"^-\.?\d")

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_ERROR, f"korvante: error: {message} (see: {self.prog} --help)\n")


def describe(error: BaseException, source: str | None) -> str:
    """One line for an error: the file, and for a damaged file its error kind and offset."""
    where = f"{source}: " if source else ""
    if isinstance(error, KorvanteError) and error.kind == "io":
        if source is not None and os.path.isdir(source):
            return f"{source} is a folder, not a network file"
        return f"{where}{error}"
    if isinstance(error, KorvanteError):
        opening = foreign_opening(source)
        if opening is not None:
            return f"{where}not a network file ({opening})"
        text = str(error)
        prefix = f"at byte offset {error.offset}: "
        if error.offset is not None and text.startswith(prefix):
            text = text[len(prefix):]
        at = f" at byte offset {error.offset}" if error.offset is not None else ""
        return f"{where}{error.kind}{at}: {text}"
    if isinstance(error, OSError) and error.filename is not None:
        # An error of the system names its own file (an output's folder, say), not the input.
        return f"{error.filename}: {error.strerror}" if error.strerror else str(error)
    if isinstance(error, OSError) and error.strerror:
        return f"{where}{error.strerror}"
    return f"{where}{error}"


# Enough of a file's start to tell whether it opens with a banner record, and to show what it
# holds instead.
OPENING_BYTES = 64


SHOWN_CHARACTERS = 24


def foreign_opening(source: str | None) -> str | None:
    """How a file that cannot be a network file begins ("it begins with 'node,x,y…'"), once
    decompressed, or None for a network file (damaged or not) and for anything that cannot be
    read.

    A network file opens with a record whose 4-byte little-endian length counts itself and whose
    text is the banner, which begins with "NET".
    """
    if source is None:
        return None
    from .._network.sources import file_start

    try:
        start = file_start(source, OPENING_BYTES)
    except Exception:  # whatever a file system or a decompressor raises: nothing to show
        return None
    if not start:
        return "it is empty"
    if b"NET".startswith(start[4:7]):  # the banner's bytes, as far as the file goes
        return None
    text = start.decode("utf-8", errors="replace").split("\n", 1)[0].rstrip("\r")
    shown = "".join(c if c.isprintable() else "\N{REPLACEMENT CHARACTER}"
                    for c in text[:SHOWN_CHARACTERS])
    more = "…" if len(start) > len(shown.encode()) else ""
    return f"it begins with '{shown}{more}'"


# A keyword argument as the package's messages name it ("x=", "null_to_nan=True"); the command
# names its own option for it instead.
KEYWORD = re.compile(r"\b([a-z][a-z0-9_]*)=(True\b)?")


def for_shell(message: str, options: Collection[str]) -> str:
    """The message with each keyword argument that the command has as an option named as that
    option (``node_id=`` becomes ``--node-id``)."""
    def option(match: re.Match[str]) -> str:
        name = "--" + match[1].replace("_", "-")
        if name not in options:
            return match[0]
        value_follows = not match[2] and message[match.end():match.end() + 1] not in ("", " ",
                                                                                   ",", ";", ")")
        return f"{name} " if value_follows else name
    return KEYWORD.sub(option, message)


def fail(message: str, stream: TextIO, options: Collection[str] = ()) -> int:
    """Writes the error as one line, whatever text of a file it quotes."""
    from .._tables.views import printable

    stream.write(f"korvante: error: {printable(for_shell(message, options))}\n")
    return EXIT_ERROR


def json_dump(value: Any, stream: TextIO) -> None:
    json.dump(value, stream, indent=2, ensure_ascii=False, allow_nan=False)
    stream.write("\n")


def checked(source: str | None, action: Callable[[], Any]) -> Any:
    """Runs an action on one file; its failure, or that of a library it calls, becomes a
    UserError naming the file."""
    try:
        return action()
    except (BrokenPipeError, UserError):
        raise  # the reader of standard output went away (see main), or already said
    except Exception as error:
        raise UserError(describe(error, source)) from error


def column_list(text: str | None, option: str = "--columns") -> list[str] | None:
    if text is None:
        return None
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise UserError(f"{option} names no column")
    return names


def tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid tolerance: {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"a tolerance must be a finite number of 0 or more "
                                         f"(got {text})")
    return value


def add_coordinate_options(parser: argparse.ArgumentParser) -> None:
    for axis in ("x", "y"):
        parser.add_argument(f"--{axis}", help=f"the node field of {axis} coordinates (found by "
                                               "name when left out)")


STDOUT = "-"  # the output path that stands for standard output


def require_new(target: str, force: bool) -> str:
    """The output path, refused unless --force when writing it would replace a file or a folder
    (a device or a pipe is written into)."""
    from .._network.outputs import would_replace

    if target != STDOUT and not force and checked(target, lambda: would_replace(target)):
        raise UserError(f"{target} exists; pass --force to replace it")
    return target


def write_output(target: str, write: Callable[[str], object], out: TextIO,
                 note: str = "") -> None:
    """write(path) makes one output file, which then replaces the target (see _output), or with
    "-" (or a path to standard output's own file) goes to standard output; the path written is
    listed on standard output (with the note)."""
    from .._network.outputs import replace_file, write_to

    if target == STDOUT or is_standard_output(target, out):
        out.flush()
        checked(target, lambda: write_to(out.buffer, write))
    else:
        checked(target, lambda: replace_file(target, write))
        out.write(f"{target}{note}\n")


def is_standard_output(target: str, out: TextIO) -> bool:
    """Whether the target is the file standard output already has open (/dev/stdout): it is
    written there as with "-", after what is already written and without the listing line,
    which would otherwise be written over the output's start or after its end."""
    import os

    try:
        opened, named = os.fstat(out.fileno()), os.stat(target)
    except (OSError, ValueError):  # no file behind the stream, or nothing at the path
        return False
    return (opened.st_dev, opened.st_ino) == (named.st_dev, named.st_ino)


def import_library(module: str) -> Any:
    import importlib

    from .._tables.optional import EXTRAS

    try:
        return importlib.import_module(module)
    except ImportError:
        raise UserError(f"this needs {module}, which is not installed; install it with: "
                        f"pip install 'korvante[{EXTRAS[module]}]'") from None
