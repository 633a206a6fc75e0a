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


def check_colours(args: argparse.Namespace) -> None:
    """The colour options, checked before any file is read: a mistake in them is the
    caller's."""
    if args.vmin is not None and args.vmax is not None and args.vmin > args.vmax:
        raise UserError(f"--vmin {args.vmin:g} is greater than --vmax {args.vmax:g}")
    if args.cmap is None:
        return
    from .._draw.colours import BUILT_IN

    if args.cmap in BUILT_IN:
        return
    matplotlib = import_library("matplotlib")
    if args.cmap not in matplotlib.colormaps:
        raise UserError(f"--cmap: {args.cmap!r} is not a matplotlib colormap (for example "
                        "viridis, plasma, magma, cividis, tab10)")


def file_title(files: list[str], networks: list[Any]) -> str:
    """A picture's or a map's title: the file's name (both files' for a comparison), and the
    banner beneath (the banner of files this package writes is the generic one: the name
    tells more)."""
    names = " → ".join(os.path.basename(file) for file in files)
    banners = [network.banner for network in networks]
    banner = banners[0] if len(set(banners)) == 1 else " → ".join(banners)
    return f"{names}\n{banner}"


def run_plot(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from .._network.read import read_network

    target = require_new(args.output, args.force)
    check_colours(args)
    matplotlib = import_library("matplotlib")
    matplotlib.use("Agg")  # no window, whatever the environment says
    from .._draw.plot import plot

    network = checked(args.file, lambda: read_network(args.file))
    title = file_title([args.file], [network]) if args.title is None else args.title
    axes = checked(args.file, lambda: plot(network, args.column, x=args.x, y=args.y,
                                           cmap=args.cmap, vmin=args.vmin, vmax=args.vmax,
                                           title=title, connectors=args.connectors))
    write_output(target, lambda path: axes.figure.savefig(
        path, format=os.path.splitext(target)[1][1:] or "png", dpi=args.dpi,
        bbox_inches="tight"), out)
    return EXIT_OK


def run_view(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    """The map of a file (or of the comparison of two) to OUT (standard output with "-"), or to
    a temporary file opened in the default browser."""
    import tempfile
    import webbrowser
    from pathlib import Path

    from .._draw.explore import explore
    from .._network.read import read_network

    if len(args.files) > 2:
        raise UserError("view takes one FILE, or two to compare")
    if args.findings and (len(args.files) != 1 or args.column is not None
                          or args.patch is not None):
        raise UserError("--findings maps one FILE, without --column or --patch")
    if not args.findings and (args.rules is not None or args.near is not None):
        raise UserError("--rules and --near go with --findings")
    by_change = len(args.files) == 2 or args.patch is not None
    if by_change or args.findings:
        given = [option for option, value in (("--vmin", args.vmin), ("--vmax", args.vmax),
                                              ("--cmap", args.cmap),
                                              ("--connectors", args.connectors != "show"))
                 if value not in (None, False)]
        if given:
            shown = ("a comparison of two (or a patch) is coloured by change" if by_change
                     else "a map of findings is coloured by check")
            raise UserError(f"{given[0]} colours one file's field; {shown}")
    check_colours(args)
    target = require_new(args.output, args.force) if args.output else None
    if args.patch is not None and len(args.files) != 1:
        raise UserError("--patch maps a patch on one FILE, its base")
    networks = [checked(file, functools.partial(read_network, file)) for file in args.files]
    named = args.files if args.patch is None else [args.files[0], args.patch]
    title = file_title(named, networks) if args.title is None else args.title
    if args.findings:
        view = findings_view(args, networks[0], title)
    elif args.patch is not None or len(networks) == 2:
        from .._analysis.diff import diff

        result = (patch_diff(networks[0], args.patch) if args.patch is not None
                  else checked(None, lambda: diff(*networks)))
        view = checked(args.files[-1], lambda: explore(result, args.column, x=args.x, y=args.y,
                                                       title=title))
    else:
        view = checked(args.files[-1], lambda: explore(
            networks[0], args.column, x=args.x, y=args.y, cmap=args.cmap, vmin=args.vmin,
            vmax=args.vmax, connectors=args.connectors, title=title))
    if target is None:
        handle, target = tempfile.mkstemp(prefix="korvante-", suffix=".html")
        os.close(handle)
    write_output(target, lambda path: Path(path).write_text(view.html, encoding="utf-8"), out)
    if not args.output:
        webbrowser.open(Path(target).resolve().as_uri())
    return EXIT_OK


def patch_diff(base: Any, file: str) -> Any:
    """The comparison of the base with the base patched, for the map of the patch."""
    from .._analysis.diff import diff
    from .._analysis.patch_apply import apply
    from .._analysis.patch_json import read_patch

    patch = checked(None, lambda: read_patch(file))
    return checked(file, lambda: diff(base, apply(base, patch)))


def add_colour_options(parser: argparse.ArgumentParser, what: str) -> None:
    """The options of a picture's and a map's colours, the same for both."""
    parser.add_argument("--vmin", type=float, help="the value of the colour range's low end "
                        "(default: the 2nd percentile of the --column's finite values)")
    parser.add_argument("--vmax", type=float, help="the value of the colour range's high end "
                        "(default: the 98th percentile)")
    parser.add_argument("--cmap", help="a matplotlib colormap name (default viridis; tab10 or "
                                       "tab20 for a string field)")
    parser.add_argument("--connectors", choices=("show", "thin", "hide"), default="show",
                        help="zone connectors (links with an end among the nodes 1 to the "
                             "zone count): drawn as the others (show, the default), thin and "
                             "grey beneath them, or hidden; thin or hidden, their values take "
                             "no part in the colour range")
    parser.add_argument("--title", help=f"the {what}'s title (default: the file's name, its "
                                        "banner beneath; '' for none)")


def findings_view(args: argparse.Namespace, network: Any, title: str) -> Any:
    """The map of what validate finds in the file (with --rules and --near)."""
    from .._analysis.validation import validate
    from .._draw.explore import explore
    from .check import validate_options

    options = validate_options(args)
    found = checked(args.files[0], lambda: validate(network, **options))
    return checked(args.files[0], lambda: explore(network, findings=found, x=args.x, y=args.y,
                                                  title=title))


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
    add_colour_options(plot, "picture")
    plot.add_argument("--dpi", type=int, default=125, help="dots per inch (default 125)")
    plot.add_argument("--force", action="store_true", help="replace an existing output")
    plot.set_defaults(run=run_plot)

    view = commands.add_parser(
        "view", help="an interactive map in the browser (of a file, two compared or a patch)",
        description="Write an interactive map of the links, coloured by a field, as one HTML "
                    "page that needs nothing from the internet: pan and zoom, hover for a "
                    "link's values, search a node or a link by number. With two files, the "
                    "map of their comparison: links added, removed, changed and unchanged; "
                    "with --patch, the same map of what a patch changes on FILE. Without -o, the page goes to a temporary file opened in the default "
                    "browser.",
        epilog="example: korvante view city.net --column capacity -o city.html")
    view.add_argument("files", nargs="+", metavar="FILE", help="a file, or two to compare")
    view.add_argument("--column", help="a link field to colour by (with two files: count as "
                                       "changed only the links whose value of it changed)")
    view.add_argument("-o", "--output", metavar="OUT.html",
                      help="the page to write, or - for standard output")
    add_coordinate_options(view)
    add_colour_options(view, "map")
    view.add_argument("--findings", action="store_true",
                      help="map what validate finds: each check's links and nodes in a colour "
                           "of its own")
    add_check_options(view)
    view.set_defaults(checks=None)
    view.add_argument("--force", action="store_true", help="replace an existing output")
    view.add_argument("--patch", metavar="PATCH.json",
                      help="map what the patch changes on FILE, as the map of two files")
    view.set_defaults(run=run_view)
