"""`korvante validate`: the checks of each file's content, with the exit status of a test."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any, TextIO

from .common import EXIT_DIFFERENT, EXIT_ERROR, EXIT_OK, UserError, checked, json_dump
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


def distance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid distance: {text!r}") from None
    if not (value > 0 and value != float("inf")):
        raise argparse.ArgumentTypeError(f"a distance must be a finite number greater than 0 "
                                         f"(got {text})")
    return value


def validate_options(args: argparse.Namespace) -> dict[str, Any]:
    """validate()'s keywords from --rules, --near and --checks; the rules file is read and its
    rules checked once, before any network."""
    from .._analysis.rules import read_rules, rules_file
    from .._analysis.validation import chosen

    rules = None
    if args.rules is not None:
        rules = checked(args.rules, lambda: rules_file(args.rules))
        checked(args.rules, lambda: read_rules(rules))
    checks = None
    if args.checks is not None:
        checks = [name.strip() for name in args.checks.split(",") if name.strip()]
        try:
            chosen(checks)
        except ValueError as error:
            raise UserError(f"--{error}") from None
    return {"rules": rules, "near": args.near, "checks": checks}


def add_check_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--rules", metavar="RULES.json",
                        help="a JSON file of rules for the values of fields (see the guide)")
    parser.add_argument("--near", type=distance, metavar="D",
                        help="nodes closer than this are near (default 1; in metres on "
                             "longitude and latitude, else in the coordinates' units)")


def run_validate(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._analysis.validation import validate
    from .._tables.views import counted, printable

    options = validate_options(args)
    results = run_many(args.files, lambda file: validate(file, **options), args, err)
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
        "validate", help="check files for what a model would stumble on",
        description="Check each file's content: links whose ends are not nodes, links from a "
                    "node to itself, repeated node numbers and (A, B) pairs, NaN and infinite "
                    "values, empty tables; links cut off from the network's largest strongly "
                    "connected part, nodes that trap traffic or only send it off, unused "
                    "nodes, missing and unreachable zones; nodes that nearly meet, links of no "
                    "length; values outside the rules of --rules. Exit status 1 when anything "
                    "is found.",
        epilog="example: korvante validate scenarios/*.net --rules rules.json -j 4")
    validate.add_argument("files", nargs="+", metavar="FILE")
    add_check_options(validate)
    validate.add_argument("--checks", metavar="CODE,...",
                          help="run only these checks (by code, comma-separated)")
    validate.add_argument("--json", action="store_true",
                          help="print a JSON array with one object per file")
    add_many_options(validate)
    validate.set_defaults(run=run_validate)
