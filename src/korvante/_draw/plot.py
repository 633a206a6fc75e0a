"""Pictures: the links drawn as straight lines between their end nodes, coloured by a link field.

Up to LINES_LIMIT links are drawn as vector lines (a LineCollection). Above it, matplotlib's
drawing of each line takes ten seconds and more at a million links, so the lines are
rasterised here with NumPy into an image of the axes' own pixel size and shown with imshow:
a million links take about a second, with no dependency beyond matplotlib (datashader, the
other fast way, costs a few seconds of compiling in each new process and about 200 MB; see
benchmarks/bench_plot.py). Both ways draw the same links in the same order with the same
colours, later links on top.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import TYPE_CHECKING, Literal

import numpy as np
import numpy.typing as npt

from .._network.coords import east_west_scale, looks_geographic
from .._network.read import as_network
from .._network.segments import Segments, link_segments
from .._tables.optional import import_optional
from .._tables.strings import StringColumn
from .colours import (
    NO_VALUE_COLOUR,
    SINGLE_COLOUR,
    Colours,
    Connectors,
    category_palette,
    check_column,
    distinct,
    frequent_values,
    open_ends,
    split_connectors,
    to_rgba,
    value_order,
    value_range,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap

    from .._network.network import Network
    from .._network.sources import Source
    from .._tables.table import Floats, Rows

Method = Literal["auto", "lines", "image"]
# "auto" draws vector lines up to this many links, an image above.
LINES_LIMIT = 100_000
# Samples rasterised at once: bounds the memory of the image path whatever the link count.
SAMPLES_PER_BLOCK = 1 << 22
# The width of zone connectors drawn thin, as a share of the other links' width.
THIN = 0.4

Decorate = Callable[["Axes"], None]


def plot(
    network: Network | Source,
    /,
    column: str | None = None,
    *,
    x: str | None = None,
    y: str | None = None,
    ax: Axes | None = None,
    cmap: str | Colormap | None = None,
    vmin: float | None = None,
    vmax: float | None = None,
    categories: int = 10,
    linewidth: float = 0.8,
    method: Method = "auto",
    title: str | None = None,
    connectors: Connectors = "show",
) -> Axes:
    """Draws the links as straight lines between their end nodes; returns the matplotlib Axes.

    ``column`` names a link field to colour by: a numeric field through ``cmap`` (matplotlib's
    default colormap unless given) between ``vmin`` and ``vmax`` (the 2nd and 98th percentiles
    of the field's finite values unless given, so that a few extreme links do not flatten the
    rest; values beyond take the end colours, and the colour bar's ends are drawn open), with a
    colour bar, higher values drawn on top; a string field
    with one colour per value for its ``categories`` most frequent values, in a legend, and the
    rest grouped as "other" beneath them (``cmap`` then picks the colours; tab10 or tab20 unless
    given). Links whose value is NaN or infinite are drawn in light grey. Without ``column`` all
    links take one colour. ``connectors`` "thin" draws the zone connectors (the links with an
    end among the nodes 1 to ``network.zones``) thin and light grey beneath the other links,
    "hide" leaves them out; either way their values take no part in the colour range.

    ``x`` and ``y`` name the node coordinate fields as ``Network.to_geopandas`` finds them. The
    axes get limits covering every node with coordinates, an equal aspect (for longitude and
    latitude, x shrunk by the cosine of the middle latitude, as on a map), and the network's
    banner as title unless ``title`` is given (``""`` for none). ``ax`` draws into existing axes;
    otherwise a new figure is made. ``method`` "lines" draws vector lines of ``linewidth``
    points, "image" rasterises the lines into an image of the axes' pixel size (one pixel wide;
    fast for millions of links), and "auto" takes lines up to 100,000 links and the image above.
    Links that cannot be placed are left out with a UserWarning giving their count. Needs the
    ``plot`` extra. ``network`` is a korvante.Network, or a path, a bytes-like object holding
    a network file or a binary file object.
    """
    network = as_network(network, "network")
    if method not in ("auto", "lines", "image"):
        raise ValueError(f"method must be 'auto', 'lines' or 'image' (got {method!r})")
    check_column(network, column, vmin, vmax, categories)
    import_optional("matplotlib", "plot()")
    segments = link_segments(network, x, y, consequence="they are not drawn", stacklevel=2)
    drawn, thin = split_connectors(network, np.flatnonzero(segments.drawable), connectors)
    if ax is None:
        plt = import_optional("matplotlib.pyplot", "plot()")
        _, ax = plt.subplots(figsize=(8, 8))
    if column is None:
        order, colours, decorate = drawn, one_colour(len(drawn)), None
    elif isinstance(network.links.column(column), StringColumn):
        order, colours, decorate = by_category(network, column, drawn, cmap, categories)
    else:
        order, colours, decorate = by_value(network, column, drawn, cmap, vmin, vmax)
    widths = np.full(len(order), linewidth)
    if len(thin):  # beneath the others
        order = np.concatenate([thin, order])
        colours = np.concatenate([np.tile(to_rgba(NO_VALUE_COLOUR), (len(thin), 1)), colours])
        widths = np.concatenate([np.full(len(thin), linewidth * THIN), widths])
    bounds = node_bounds(segments)
    aspect = picture_aspect(segments)
    ax.set_aspect(aspect)
    # The colour bar takes its room from the axes: it goes first, so that the image is made at
    # the size the axes keep.
    if decorate is not None:
        decorate(ax)
    if method == "lines" or (method == "auto" and len(order) <= LINES_LIMIT):
        draw_lines(ax, segments, order, colours, widths)
    elif bounds is not None:
        draw_image(ax, segments, order, colours, bounds, aspect)
    if bounds is not None:
        ax.set_xlim(bounds[0], bounds[1])
        ax.set_ylim(bounds[2], bounds[3])
    ax.set_title(network.banner if title is None else title)
    return ax


def picture_aspect(segments: Segments) -> float:
    """The axes' aspect: 1, or for longitude and latitude the length of a degree of latitude
    over that of a degree of longitude at the middle latitude (as the map draws them)."""
    located = segments.located_nodes
    xs, ys = segments.node_x[located], segments.node_y[located]
    if looks_geographic(segments.x_name, segments.y_name, xs, ys):
        return 1.0 / east_west_scale(ys)
    return 1.0


def one_colour(count: int) -> Colours:
    return np.tile(to_rgba(SINGLE_COLOUR), (count, 1))


def by_value(network: Network, column: str, drawn: Rows, cmap: str | Colormap | None,
             vmin: float | None, vmax: float | None) -> tuple[Rows, Colours, Decorate]:
    """Colours through a colormap, drawn in the shared value order."""
    import matplotlib
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    values = np.asarray(network.links[column], dtype=np.float64)[drawn]
    finite = np.isfinite(values)
    low, high = value_range(values, vmin, vmax)
    norm = Normalize(low, high)
    colormap = matplotlib.colormaps.get_cmap(
        cmap if cmap is not None else matplotlib.rcParams["image.cmap"])
    colours = np.empty((len(drawn), 4))
    colours[finite] = colormap(norm(values[finite]))
    colours[~finite] = to_rgba(NO_VALUE_COLOUR)
    rank = value_order(values)

    # An end of the bar is drawn open (pointed) when values lie beyond it.
    extend = open_ends(values, low, high)

    def colour_bar(ax: Axes) -> None:
        ax.figure.colorbar(ScalarMappable(norm=norm, cmap=colormap), ax=ax, label=column,
                           shrink=0.8, extend=extend)

    return drawn[rank], colours[rank], colour_bar


def by_category(network: Network, column: str, drawn: Rows, cmap: str | Colormap | None,
                categories: int) -> tuple[Rows, Colours, Decorate]:
    """One colour per frequent value, in the shared category order."""
    from matplotlib.lines import Line2D

    strings = network.links.column(column)
    assert isinstance(strings, StringColumn)
    found = frequent_values(distinct(strings), drawn, categories)
    palette = category_palette(cmap, len(found.names), "plot()")
    colours = np.empty((len(drawn), 4))
    colours[found.place >= 0] = palette[found.place[found.place >= 0]]
    colours[found.place < 0] = to_rgba(NO_VALUE_COLOUR)
    rank = found.order()

    def legend(ax: Axes) -> None:
        handles = [Line2D([], [], color=palette[i], label=name or "(empty)")
                   for i, name in enumerate(found.names)]
        if found.other_links:
            grouped = found.other_values
            handles.append(Line2D([], [], color=NO_VALUE_COLOUR,
                                  label=f"other ({grouped:,} value{'s' * (grouped > 1)})"))
        ax.legend(handles=handles, title=column, loc="best", fontsize="small")

    return drawn[rank], colours[rank], legend


def node_bounds(segments: Segments) -> tuple[float, float, float, float] | None:
    """The x and y limits covering every node with coordinates, with a small margin."""
    located = segments.located_nodes
    if not located.any():
        return None
    xs, ys = segments.node_x[located], segments.node_y[located]
    bounds = []
    for low, high in ((float(xs.min()), float(xs.max())), (float(ys.min()), float(ys.max()))):
        margin = (high - low) * 0.02 or max(abs(low) * 0.01, 1.0)
        bounds += [low - margin, high + margin]
    return bounds[0], bounds[1], bounds[2], bounds[3]


def draw_lines(ax: Axes, segments: Segments, order: Rows, colours: Colours,
               linewidths: Floats) -> None:
    from matplotlib.collections import LineCollection

    lines = np.stack([
        np.column_stack([segments.x0[order], segments.y0[order]]),
        np.column_stack([segments.x1[order], segments.y1[order]]),
    ], axis=1)
    # The (n, 2, 2) array is taken as it is; the stubs only know sequences of lines.
    ax.add_collection(LineCollection(lines, colors=colours,  # type: ignore[arg-type]
                                     linewidths=linewidths))


def draw_image(ax: Axes, segments: Segments, order: Rows, colours: Colours,
               bounds: tuple[float, float, float, float], aspect: float) -> None:
    """The lines rasterised into an RGBA image with square pixels on the screen, as many as the
    axes have (a pixel spans ``aspect`` times as much x as y)."""
    x_low, x_high, y_low, y_high = bounds
    box = ax.get_window_extent()
    pixel = max((x_high - x_low) / max(box.width, 1.0),
                (y_high - y_low) * aspect / max(box.height, 1.0))
    pixel_y = pixel / aspect
    width = max(1, math.ceil((x_high - x_low) / pixel))
    height = max(1, math.ceil((y_high - y_low) / pixel_y))
    top = topmost_link(
        (segments.x0[order] - x_low) / pixel, (segments.y0[order] - y_low) / pixel_y,
        (segments.x1[order] - x_low) / pixel, (segments.y1[order] - y_low) / pixel_y,
        width, height,
    )
    image = np.zeros((height * width, 4))
    hit = top >= 0
    image[hit] = colours[top[hit]]
    ax.imshow(image.reshape(height, width, 4), origin="lower", aspect=aspect,
              extent=(x_low, x_low + width * pixel, y_low, y_low + height * pixel_y))


def topmost_link(x0: Floats, y0: Floats, x1: Floats, y1: Floats, width: int,
                 height: int) -> npt.NDArray[np.int64]:
    """For each pixel (row-major, bottom row first), the last link in drawing order that passes
    through it, or -1.

    Coordinates are in pixels. Each line is sampled at one point per pixel step along its longer
    axis, so that it is drawn without gaps; the samples are made in blocks of bounded size.
    """
    steps = np.ceil(np.maximum(np.abs(x1 - x0), np.abs(y1 - y0))).astype(np.int64) + 1
    ends = np.cumsum(steps)
    top = np.full(width * height, -1, dtype=np.int64)
    first = 0
    while first < len(steps):
        done = int(ends[first - 1]) if first else 0
        last = max(first + 1, int(np.searchsorted(ends, done + SAMPLES_PER_BLOCK, side="right")))
        links = np.arange(first, last)
        counts = steps[first:last]
        link = np.repeat(links, counts)
        along = np.arange(int(counts.sum())) - np.repeat(ends[first:last] - counts - done, counts)
        fraction = along / np.maximum(counts - 1, 1)[link - first]
        column = np.clip((x0[link] + fraction * (x1[link] - x0[link])).astype(np.int64),
                         0, width - 1)
        row = np.clip((y0[link] + fraction * (y1[link] - y0[link])).astype(np.int64),
                      0, height - 1)
        np.maximum.at(top, row * width + column, link)
        first = last
    return top
