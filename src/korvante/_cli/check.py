"""`korvante validate`: the checks of each file's content, with the exit status of a test."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any, TextIO

from .common import EXIT_DIFFERENT, EXIT_ERROR, EXIT_OK, UserError, json_dump
from .many_files import add_many_options, report_errors, run_many

if TYPE_CHECKING:
    from .common import Commands

SHOWN_ROWS = 100  # the rows of a finding that --json lists; its count covers all of them


def finding_json(finding: Any) -> dict[str, Any]:
    keys = finding.keys.slice(0, SHOWN_ROWS).to_numpy()
    return {"code": finding.code, "table": finding.table, "field": finding.field,
            "count": finding.count, "message": finding.message,
            "rows": finding.rows[:SHOWN_ROWS].tolist(),
            "keys": {name: values.tolist() for name, values in keys.items()}}


def run_validate(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._analysis.checks import validate
    from .._tables.views import counted, printable

    results = run_many(args.files, validate, args, err)
    reports: list[dict[str, Any]] = []
    for file, result in zip(args.files, results):
        if isinstance(result, UserError):
            continue
        reports.append({"file": file, "findings": [finding_json(f) for f in result]})
        if not args.json:
            found = counted(len(result), "finding") if result else "no findings"
            out.write(f"{printable(file)}: {found}\n")
            for finding in result:
                out.write(f"  {finding.code}: {printable(finding.message)}\n")
    if args.json:
        json_dump(reports, out)
    if report_errors(results, args, err) == EXIT_ERROR:
        return EXIT_ERROR
    return EXIT_DIFFERENT if any(report["findings"] for report in reports) else EXIT_OK


def add_commands(commands: Commands) -> None:
    validate = commands.add_parser(
        "validate", help="check files for links to missing nodes, repeats, NaN and more",
        description="Check each file's content: links whose ends are not nodes, links from a "
                    "node to itself, repeated node numbers and (A, B) pairs, NaN and infinite "
                    "values, empty tables. Exit status 1 when anything is found.",
        epilog="example: korvante validate scenarios/*.net -j 4")
    validate.add_argument("files", nargs="+", metavar="FILE")
    validate.add_argument("--json", action="store_true",
                          help="print a JSON array with one object per file")
    add_many_options(validate)
    validate.set_defaults(run=run_validate)
