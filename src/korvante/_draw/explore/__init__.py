"""Interactive maps: a network, or a comparison of two, as one self-contained HTML page.

The page carries its data and its own renderer (explore.js, WebGL with a canvas-2D fallback), so
it opens offline and requests nothing; it shows itself in a notebook and saves as a file.
"""

from __future__ import annotations

import html
import json
import os
import re
from collections.abc import Sequence
from importlib import resources
from typing import TYPE_CHECKING, Any

from ..._analysis.diff import NetworkDiff
from ..._network.network import Network
from ..._network.outputs import replace_file
from ..._network.sources import str_path
from .layers import diff_map, findings_map, network_map

if TYPE_CHECKING:
    from ..._analysis.checks import Finding
    from ..colours import ColourMap, Connectors
    from .data import Json

# The height of the map in a notebook.
FRAME_HEIGHT = 600
ASSETS = ("page.html", "explore.css", "explore.js")


class MapView:
    """A map of a network or of a comparison: one HTML page that needs nothing from outside.

    In Jupyter it shows itself (``_repr_html_``, the page in an iframe); ``save(path)`` writes
    the page as a file to open in any browser; ``html`` is the page's text.
    """

    __slots__ = ("html", "title", "width")

    def __init__(self, page: str, title: str, width: int | str | None) -> None:
        self.html = page
        self.title = title
        self.width = width

    def save(self, path: str | os.PathLike[str], /) -> None:
        """Writes the page; an existing file is replaced only by a complete new one."""
        text = self.html

        def write(temporary: str) -> None:
            with open(temporary, "w", encoding="utf-8") as file:
                file.write(text)

        replace_file(str_path(path, "path"), write)

    def _repr_html_(self) -> str:
        width = "100%" if self.width is None else (
            f"{self.width}px" if isinstance(self.width, int) else self.width)
        return (f'<iframe srcdoc="{html.escape(self.html, quote=True)}" '
                f'style="width:{html.escape(width)};height:{FRAME_HEIGHT}px;border:none" '
                f'sandbox="allow-scripts" title="{html.escape(self.title)}"></iframe>')

    def __repr__(self) -> str:
        return f"<korvante.MapView {self.title!r}>"


def explore(network_or_diff: Network | NetworkDiff, /, column: str | None = None, *,
            x: str | None = None, y: str | None = None, cmap: ColourMap | None = None,
            vmin: float | None = None, vmax: float | None = None, categories: int = 10,
            connectors: Connectors = "show", width: int | str | None = None,
            title: str | None = None, findings: Sequence[Finding] | None = None) -> MapView:
    """An interactive map of a network's links, or of a comparison, to pan, zoom and hover.

    For a network, ``column`` colours the links by a link field as ``plot`` does: a numeric
    field through ``cmap`` (viridis unless given) between ``vmin`` and ``vmax`` (the 2nd and
    98th percentiles of its finite values unless given; values beyond take the end colours,
    and the legend marks those ends open), with a colour bar, higher values on top; a string
    field with one colour for each of its ``categories`` most frequent values (tab10 or tab20
    unless ``cmap`` is given), the rest grouped as "other"; links without a value in grey;
    without ``column``, one colour. ``connectors`` "thin" draws the zone connectors (the links
    with an end among the nodes 1 to ``network.zones``) in grey beneath the other links, and
    "hide" leaves them out; either way their values take no part in the colour range. For a
    ``NetworkDiff`` (of ``korvante.diff``), links are coloured as added, removed, changed or
    unchanged, with their counts (removed links drawn wider, so that they are seen); ``column``
    then counts as changed only the links whose value of that field changed.

    ``findings`` (the list ``korvante.validate`` gives for this network) draws the links and
    nodes of each finding's code in a colour of its own over the rest of the network in grey,
    with a legend of the codes and their counts; the hover names the codes of a link or a node.

    ``x`` and ``y`` name the node coordinate fields (found by name when left out). ``width``
    is the width of the map in a notebook (pixels, or a CSS length such as ``"80%"``), and
    ``title`` the page's title (the banner unless given; lines after the first are shown
    beneath it, as ``korvante view`` shows the banner beneath the file's name). Links that
    cannot be placed are left out with a UserWarning giving their count. Only NumPy is needed; the page requests nothing
    when it opens.
    """
    if findings is not None and (isinstance(network_or_diff, NetworkDiff) or column is not None
                                 or (cmap, vmin, vmax, categories, connectors)
                                 != (None, None, None, 10, "show")):
        raise ValueError("findings are drawn over a network in grey: a map of findings takes "
                         "no comparison, column, cmap, vmin, vmax, categories or connectors")
    if isinstance(network_or_diff, NetworkDiff):
        if (cmap, vmin, vmax, categories, connectors) != (None, None, None, 10, "show"):
            raise ValueError("cmap, vmin, vmax, categories and connectors colour a network's "
                             "field; a comparison is coloured by change")
        return network_or_diff.explore(column, x=x, y=y, width=width, title=title)
    if not isinstance(network_or_diff, Network):
        raise TypeError("explore() takes a korvante.Network or a korvante.NetworkDiff, not "
                        f"{type(network_or_diff).__name__}")
    check_width(width)
    data = (findings_map(network_or_diff, findings, x, y) if findings is not None
            else network_map(network_or_diff, column, x, y, cmap, categories, vmin, vmax,
                             connectors))
    shown = network_or_diff.banner if title is None else title
    return MapView(page(data, shown), shown, width)


def explore_diff(result: NetworkDiff, a: Network, b: Network, column: str | None, *,
                 x: str | None, y: str | None, width: int | str | None,
                 title: str | None) -> MapView:
    """The map of a comparison of network a with network b."""
    check_width(width)
    data = diff_map(result, a, b, column, x, y)
    shown = title if title is not None else (
        b.banner if a.banner == b.banner else f"{a.banner} → {b.banner}")
    return MapView(page(data, shown), shown, width)


def check_width(width: object) -> None:
    if width is not None and (isinstance(width, bool) or not isinstance(width, (int, str))):
        raise TypeError(f"width must be a number of pixels or a CSS length, not {width!r}")


def page(data: Json, title: str) -> str:
    """The whole page: the template with its style, its script and the data filled in.

    The typed arrays go into elements of their own, their base64 as it is; the JSON that
    describes them stays small, so that it is quick to write and to parse.
    """
    template, style, script = (resources.files(__package__).joinpath(name).read_text("utf-8")
                               for name in ASSETS)
    blobs: list[str] = []
    parts = {"TITLE": html.escape(title), "STYLE": style, "SCRIPT": script,
             "DATA": script_json({**detached(data, blobs), "title": title})}
    parts["BLOBS"] = "".join(
        f'<script type="application/octet-stream" id="korvante-blob-{number}">{blob}</script>\n'
        for number, blob in enumerate(blobs))
    # One pass: a marker inside what is filled in (a banner holding "{{DATA}}") stays text.
    return MARKER.sub(lambda found: parts[found[1]], template)


MARKER = re.compile(r"\{\{(TITLE|STYLE|SCRIPT|DATA|BLOBS)\}\}")


def script_json(value: Any) -> str:
    """JSON to put inside a <script> element. Every "<" is written as \\u003c (in JSON, "<" can
    only be inside a string): "</script>" would end the element early, and "<!--" would make
    the parser look for a matching "-->", swallowing the rest of the page."""
    text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c")


def detached(value: Any, blobs: list[str]) -> Any:
    """The data with each typed array's base64 moved to ``blobs`` and named by its number."""
    if isinstance(value, dict):
        if "base64" in value:
            blobs.append(value["base64"])
            return {"type": value["type"], "blob": len(blobs) - 1}
        return {key: detached(item, blobs) for key, item in value.items()}
    if isinstance(value, list):
        return [detached(item, blobs) for item in value]
    return value
