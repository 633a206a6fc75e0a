"""`korvante plot` and `korvante view`: a picture of the links, and an interactive map of one file
or of the comparison of two."""

from __future__ import annotations

import argparse
import functools
import os
from typing import TYPE_CHECKING, Any, TextIO

from .check import add_check_options
from .common import (
    EXIT_OK,
    UserError,
    add_coordinate_options,
    checked,
    import_library,
    require_new,
    write_output,
)

if TYPE_CHECKING:
    from .common import Commands


def run_plot(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._network.read import read_network

    target = require_new(args.output, args.force)
    matplotlib = import_library("matplotlib")
    matplotlib.use("Agg")  # no window, whatever the environment says
    if args.cmap is not None and args.cmap not in matplotlib.colormaps:
        raise UserError(f"--cmap: {args.cmap!r} is not a matplotlib colormap (for example "
                        "viridis, plasma, magma, cividis, tab10)")
    from .._draw.plot import plot

    network = checked(args.file, lambda: read_network(args.file))
    # The banner of files this package writes is the generic one: the file's name tells more.
    title = f"{os.path.basename(args.file)}\n{network.banner}" if args.title is None else args.title
    axes = checked(args.file, lambda: plot(network, args.column, x=args.x, y=args.y,
                                           cmap=args.cmap, vmin=args.vmin, vmax=args.vmax,
                                           title=title))
    write_output(target, lambda path: axes.figure.savefig(
        path, format=os.path.splitext(target)[1][1:] or "png", dpi=args.dpi,
        bbox_inches="tight"), out)
    return EXIT_OK


def run_view(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    """The map of a file (or of the comparison of two) to OUT, or to a temporary file opened in
    the default browser."""
    import tempfile
    import webbrowser
    from pathlib import Path

    from .._draw.explore import explore
    from .._network.read import read_network

    if len(args.files) > 2:
        raise UserError("view takes one FILE, or two to compare")
    if args.findings and (len(args.files) != 1 or args.column is not None):
        raise UserError("--findings maps one FILE, without --column")
    if not args.findings and (args.rules is not None or args.near is not None):
        raise UserError("--rules and --near go with --findings")
    target = require_new(args.output, args.force) if args.output else None
    networks = [checked(file, functools.partial(read_network, file)) for file in args.files]
    if len(networks) == 2:
        from .._analysis.diff import diff

        shown = checked(None, lambda: diff(*networks))
    else:
        shown = networks[0]
    if args.findings:
        view = findings_view(args, networks[0])
    else:
        view = checked(args.files[-1], lambda: explore(shown, args.column, x=args.x, y=args.y))
    if target is None:
        handle, target = tempfile.mkstemp(prefix="korvante-", suffix=".html")
        os.close(handle)
    checked(target, lambda: view.save(target))
    out.write(f"{target}\n")
    if not args.output:
        webbrowser.open(Path(target).resolve().as_uri())
    return EXIT_OK


def findings_view(args: argparse.Namespace, network: Any) -> Any:
    """The map of what validate finds in the file (with --rules and --near)."""
    from .._analysis.validation import validate
    from .._draw.explore import explore
    from .check import validate_options

    options = validate_options(args)
    found = checked(args.files[0], lambda: validate(network, **options))
    return checked(args.files[0], lambda: explore(network, findings=found, x=args.x, y=args.y))


def add_commands(commands: Commands) -> None:
    plot = commands.add_parser(
        "plot", help="draw the links to a picture",
        description="Draw the links as straight lines between their nodes, coloured by a field, "
                    "to a PNG (or another format matplotlib writes, by the extension). Needs "
                    "the plot extra.",
        epilog="example: korvante plot city.net -o city.png --column capacity")
    plot.add_argument("file", metavar="FILE")
    plot.add_argument("-o", "--output", required=True, metavar="OUT",
                      help="the picture to write, or - for a PNG on standard output")
    plot.add_argument("--column", help="a link field to colour by")
    add_coordinate_options(plot)
    plot.add_argument("--vmin", type=float, help="the value of the colour range's low end "
                      "(default: the 2nd percentile of the --column's values)")
    plot.add_argument("--vmax", type=float, help="the value of the colour range's high end "
                      "(default: the 98th percentile)")
    plot.add_argument("--cmap", help="a matplotlib colormap name (default viridis; tab10 or "
                                     "tab20 for a string field)")
    plot.add_argument("--title", help="the picture's title (default: the file's name, its "
                                      "banner beneath; '' for none)")
    plot.add_argument("--dpi", type=int, default=125, help="dots per inch (default 125)")
    plot.add_argument("--force", action="store_true", help="replace an existing output")
    plot.set_defaults(run=run_plot)

    view = commands.add_parser(
        "view", help="an interactive map in the browser (of one file, or of two compared)",
        description="Write an interactive map of the links, coloured by a field, as one HTML "
                    "page that needs nothing from the internet: pan and zoom, hover for a "
                    "link's values, search a node or a link by number. With two files, the "
                    "map of their comparison: links added, removed, changed and unchanged. "
                    "Without -o, the page goes to a temporary file opened in the default "
                    "browser.",
        epilog="example: korvante view city.net --column capacity -o city.html")
    view.add_argument("files", nargs="+", metavar="FILE", help="a file, or two to compare")
    view.add_argument("--column", help="a link field to colour by (with two files: count as "
                                       "changed only the links whose value of it changed)")
    view.add_argument("-o", "--output", metavar="OUT.html", help="the page to write")
    add_coordinate_options(view)
    view.add_argument("--findings", action="store_true",
                      help="map what validate finds: each check's links and nodes in a colour "
                           "of its own")
    add_check_options(view)
    view.set_defaults(checks=None)
    view.add_argument("--force", action="store_true", help="replace an existing output")
    view.set_defaults(run=run_view)
