"""Subcommands over many files: one file per thread (the reads and writes release the interpreter
lock), a progress bar on a terminal, and each file's error said after the results of the others."""

from __future__ import annotations

import argparse
import functools
import os
from collections.abc import Callable, Sequence
from typing import Any, TextIO

from .common import EXIT_ERROR, EXIT_OK, UserError, checked, fail


class Progress:
    """A bar on standard error, redrawn in place; drawn only on a terminal and without --quiet."""

    WIDTH = 28

    def __init__(self, total: int, stream: TextIO, enabled: bool) -> None:
        self.total, self.stream, self.done = total, stream, 0
        self.enabled = enabled and total > 0
        self.shown = 0

    def step(self, label: str) -> None:
        self.done += 1
        if not self.enabled:
            return
        filled = self.WIDTH * self.done // self.total
        line = f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] {self.done}/{self.total} {label}"
        self.stream.write("\r" + line.ljust(self.shown))
        self.stream.flush()
        self.shown = len(line)

    def close(self) -> None:
        if self.enabled and self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()


def jobs_argument(text: str) -> int:
    try:
        jobs = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid job count: {text!r}") from None
    if jobs < 1:
        raise argparse.ArgumentTypeError("the job count must be at least 1")
    return jobs


def guarded(file: str, work: Callable[[], Any]) -> Any:
    """work() on one file, or the UserError it raised."""
    try:
        return checked(file, work)
    except UserError as error:
        return error


def report_errors(results: Sequence[Any], args: argparse.Namespace, err: TextIO) -> int:
    """Writes the errors among the results, one line each; the exit status of a command that has
    shown the rest."""
    errors = [result for result in results if isinstance(result, UserError)]
    for error in errors:
        fail(str(error), err, args.options)
    return EXIT_ERROR if errors else EXIT_OK


def run_many(files: Sequence[str], work: Callable[[str], Any], args: argparse.Namespace,
             err: TextIO) -> list[Any]:
    """Runs work(file) for every file on a pool of threads (the reads and writes release the
    interpreter lock), with a progress bar; the results in the files' order, a UserError in place
    of each failure."""
    from concurrent.futures import ThreadPoolExecutor, as_completed

    progress = Progress(len(files), err, err.isatty() and not args.quiet)
    results: dict[int, Any] = {}
    try:
        with ThreadPoolExecutor(max_workers=min(args.jobs, max(len(files), 1))) as pool:
            futures = {pool.submit(guarded, file, functools.partial(work, file)): i
                       for i, file in enumerate(files)}
            for future in as_completed(futures):
                results[futures[future]] = future.result()
                progress.step(files[futures[future]])
    finally:
        progress.close()
    return [results[i] for i in range(len(files))]


def add_many_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-j", "--jobs", type=jobs_argument, default=os.cpu_count() or 1,
                        help="files handled at once (default: the number of cores)")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress bar (none is drawn when standard error is not a "
                             "terminal)")
