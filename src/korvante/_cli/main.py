"""The `korvante` command: look at, convert, compare and check network files from the shell.

Every subcommand is a thin layer over the package's functions, in a module of its own that adds
its parser and its run function. A user's mistake (a missing or damaged file, a bad option, an
existing output), or a library's failure, is one line on standard error and exit status 2, never
a traceback; outputs are written whole or not at all.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence
from typing import TextIO

from .. import __version__
from . import check, compare, convert, draw, edit, info, scenario
from .common import EXIT_OK, Parser, UserError, fail

# The subcommands, in the order --help lists them.
COMMANDS = (info, convert, edit, check, compare, scenario, draw)


def build_parser() -> Parser:
    parser = Parser(prog="korvante", description="Look at, convert, compare and check network "
                    "files of transport planning.")
    parser.add_argument("--version", action="version", version=f"korvante {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)

    for module in COMMANDS:
        module.add_commands(commands)

    for command in commands.choices.values():
        command.set_defaults(options=frozenset(
            name for action in command._actions for name in action.option_strings))
    return parser


def show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                 file: TextIO | None = None, line: str | None = None) -> None:
    """A warning as one line, without the source line Python would show beneath it."""
    from .._tables.views import printable

    (file or sys.stderr).write(f"korvante: warning: {printable(str(message))}\n")


def main(argv: Sequence[str] | None = None) -> int:
    import warnings

    warnings.showwarning = show_warning
    # A warning of every file alike is said once. Only these kinds: the others (a library's
    # deprecations) stay hidden from the command's users, as Python hides them by default.
    for category in (UserWarning, RuntimeWarning):
        warnings.simplefilter("once", category)
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args, sys.stdout, sys.stderr)
        return status
    except UserError as error:
        return fail(str(error), sys.stderr, args.options)
    except KeyboardInterrupt:
        return fail("interrupted", sys.stderr)
    except BrokenPipeError:
        # The reader went away (`korvante head ... | head -1`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
