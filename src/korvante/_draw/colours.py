"""Colours of links by a field, shared by pictures (``plot``) and interactive maps (``explore``).

The rules live here once: a numeric field's colour range (the 2nd to the 98th percentile of its
finite values unless given), zone connectors drawn apart or left out, and drawing order (high values on top, links without a value beneath), a string
field's most frequent values with the rest grouped as "other", and the colormaps. viridis, tab10
and tab20 (matplotlib's defaults for values and for categories) are built in as 8-bit tables, so
that a map needs nothing beyond NumPy; any other colormap is matplotlib's.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from .._network.segments import require_network, zone_connectors
from .._tables.optional import import_optional
from .._tables.strings import StringColumn
from .._tables.table import Rows

if TYPE_CHECKING:
    from matplotlib.colors import Colormap

    from .._network.network import Network

# Links with no value (NaN or infinite), and the string values grouped as "other".
NO_VALUE_COLOUR = "#c8c8c8"
SINGLE_COLOUR = "#2b5c8a"

# Zone connectors drawn as the other links, drawn thin and grey beneath them, or left out.
Connectors = Literal["show", "thin", "hide"]
CONNECTOR_CHOICES = ("show", "thin", "hide")

Colours = npt.NDArray[np.float64]
ColourMap = Any  # a colormap name, or a matplotlib Colormap
# A string column's distinct values in byte order, each row's index among them, their counts.
Distinct = tuple[npt.NDArray[np.bytes_], Rows, npt.NDArray[np.intp]]

BUILT_IN = {
    # The 256 entries of viridis, then the 10 and 20 of tab10 and tab20, 8 bits a channel.
    "viridis": (
        "44015444025645045745055946075a46085c460a5d460b5e470d60470e614710634711644713654814674816"
        "6848176948186a481a6c481b6d481c6e481d6f481f7048207148217348237448247548257648267748287848"
        "2979472a7a472c7a472d7b472e7c472f7d46307e46327e46337f463480453581453781453882443983443a83"
        "443b84433d84433e85423f854240864241864142874144874045884046883f47883f48893e49893e4a893e4c"
        "8a3d4d8a3d4e8a3c4f8a3c508b3b518b3b528b3a538b3a548c39558c39568c38588c38598c375a8c375b8d36"
        "5c8d365d8d355e8d355f8d34608d34618d33628d33638d32648e32658e31668e31678e31688e30698e306a8e"
        "2f6b8e2f6c8e2e6d8e2e6e8e2e6f8e2d708e2d718e2c718e2c728e2c738e2b748e2b758e2a768e2a778e2a78"
        "8e29798e297a8e297b8e287c8e287d8e277e8e277f8e27808e26818e26828e26828e25838e25848e25858e24"
        "868e24878e23888e23898e238a8d228b8d228c8d228d8d218e8d218f8d21908d21918c20928c20928c20938c"
        "1f948c1f958b1f968b1f978b1f988b1f998a1f9a8a1e9b8a1e9c891e9d891f9e891f9f881fa0881fa1881fa1"
        "871fa28720a38620a48621a58521a68522a78522a88423a98324aa8325ab8225ac8226ad8127ad8128ae8029"
        "af7f2ab07f2cb17e2db27d2eb37c2fb47c31b57b32b67a34b67935b77937b87838b9773aba763bbb753dbc74"
        "3fbc7340bd7242be7144bf7046c06f48c16e4ac16d4cc26c4ec36b50c46a52c56954c56856c66758c7655ac8"
        "645cc8635ec96260ca6063cb5f65cb5e67cc5c69cd5b6ccd5a6ece5870cf5773d05675d05477d1537ad1517c"
        "d2507fd34e81d34d84d44b86d54989d5488bd6468ed64590d74393d74195d84098d83e9bd93c9dd93ba0da39"
        "a2da37a5db36a8db34aadc32addc30b0dd2fb2dd2db5de2bb8de29bade28bddf26c0df25c2df23c5e021c8e0"
        "20cae11fcde11dd0e11cd2e21bd5e21ad8e219dae319dde318dfe318e2e418e5e419e7e419eae51aece51bef"
        "e51cf1e51df4e61ef6e620f8e621fbe723fde725"
    ),
    "tab10": "1f77b4ff7f0e2ca02cd627289467bd8c564be377c27f7f7fbcbd2217becf",
    "tab20": (
        "1f77b4aec7e8ff7f0effbb782ca02c98df8ad62728ff98969467bdc5b0d58c564bc49c94e377c2f7b6d27f7f"
        "7fc7c7c7bcbd22dbdb8d17becf9edae5"
    ),
}


def check_column(network: Network, column: str | None, vmin: float | None, vmax: float | None,
                 categories: int) -> None:
    """Refuses a column or colour option that cannot be drawn, before anything is drawn."""
    require_network(network)
    if isinstance(categories, bool) or not isinstance(categories, int) or categories < 1:
        raise ValueError(f"categories must be a whole number of at least 1 (got {categories!r})")
    if vmin is not None and vmax is not None and vmin > vmax:
        raise ValueError(f"vmin={vmin!r} is greater than vmax={vmax!r}")
    if column is None:
        return
    if not isinstance(column, str):
        raise TypeError(f"column must be the name of a link field, not {type(column).__name__}")
    links = network.links
    if column not in links:
        raise ValueError(f"column {column!r} is not a link field; the link fields are "
                         f"{', '.join(repr(f.name) for f in links.fields) or 'none'}")
    if isinstance(links.column(column), StringColumn) and (vmin, vmax) != (None, None):
        raise ValueError(f"vmin and vmax set a numeric colour range, but {column!r} is a string "
                         "field")


def split_connectors(network: Network, drawn: Rows, connectors: Connectors) -> tuple[Rows, Rows]:
    """The drawn links that are coloured by the field, and the zone connectors drawn thin
    beneath them (none unless ``connectors`` is "thin"). Connectors drawn apart or left out
    take no part in the colour range, so that their placeholder values do not give every road
    one colour."""
    if connectors not in CONNECTOR_CHOICES:
        raise ValueError(f"connectors must be 'show', 'thin' or 'hide' (got {connectors!r})")
    if connectors == "show":
        return drawn, drawn[:0]
    apart = zone_connectors(network)[drawn]
    return drawn[~apart], drawn[apart] if connectors == "thin" else drawn[:0]


def built_in(name: str) -> Colours:
    """A built-in colormap's entries as RGBA in 0..1."""
    rgb = np.frombuffer(bytes.fromhex(BUILT_IN[name]), dtype=np.uint8).reshape(-1, 3)
    return np.column_stack([rgb / 255.0, np.ones(len(rgb))])


def to_rgba(colour: str) -> tuple[float, float, float, float]:
    """A "#rrggbb" colour as RGBA in 0..1."""
    red, green, blue = (int(colour[i:i + 2], 16) / 255.0 for i in (1, 3, 5))
    return red, green, blue, 1.0


def colormap(cmap: ColourMap, purpose: str) -> Colormap:
    """matplotlib's colormap of that name (or the Colormap itself)."""
    matplotlib = import_optional(
        "matplotlib", f"{purpose} with cmap={cmap!r} ({', '.join(BUILT_IN)} are built in)")
    try:
        found: Colormap = matplotlib.colormaps.get_cmap(cmap)
    except ValueError:
        raise ValueError(f"cmap={cmap!r} is not a colormap matplotlib knows") from None
    return found


def ramp(cmap: ColourMap, count: int, purpose: str) -> Colours:
    """``count`` colours evenly spaced along a colormap, its first entry to its last."""
    where = np.linspace(0.0, 1.0, count)
    if isinstance(cmap, str) and cmap in BUILT_IN:
        # As matplotlib looks up a listed colormap: entry floor(t * N), the last for t = 1.
        entries = built_in(cmap)
        return entries[np.minimum((where * len(entries)).astype(np.intp), len(entries) - 1)]
    colours: Colours = np.asarray(colormap(cmap, purpose)(where), dtype=np.float64)
    return colours


def category_palette(cmap: ColourMap | None, count: int, purpose: str) -> Colours:
    """One colour per shown value: a listed colormap's first entries when it has enough (tab10,
    or tab20 above ten values, unless ``cmap`` is given), else colours spread along it."""
    if cmap is None:
        cmap = "tab10" if count <= 10 else "tab20"
    if isinstance(cmap, str) and cmap in BUILT_IN and len(built_in(cmap)) >= count:
        return built_in(cmap)[:count]
    if not (isinstance(cmap, str) and cmap in BUILT_IN):
        from_matplotlib = colormap(cmap, purpose)
        listed = import_optional("matplotlib.colors", purpose).ListedColormap
        if isinstance(from_matplotlib, listed) and from_matplotlib.N >= count:
            colours: Colours = np.asarray(from_matplotlib(np.arange(count)), dtype=np.float64)
            return colours
    return ramp(cmap, count, purpose)


# The default colour range of a numeric field, as percentiles of its finite values.
ROBUST_PERCENTILES = (2.0, 98.0)


def value_range(values: npt.NDArray[np.float64], vmin: float | None,
                vmax: float | None) -> tuple[float | None, float | None]:
    """The colour range: vmin and vmax where given, otherwise the 2nd and 98th percentiles of
    the finite values, so that a few extreme links do not give every other link the same colour
    (the whole range where the percentiles meet, as when most values are equal)."""
    known = values[np.isfinite(values)]
    if known.size == 0:
        return vmin, vmax
    low, high = (float(p) for p in np.percentile(known, ROBUST_PERCENTILES))
    if low == high:
        low, high = float(known.min()), float(known.max())
    return (low if vmin is None else vmin), (high if vmax is None else vmax)


def open_ends(values: npt.NDArray[np.float64], low: float | None, high: float | None) -> str:
    """Which ends of a colour bar values lie beyond, as matplotlib's colorbar ``extend`` names
    them: "neither", "min", "max" or "both"."""
    known = values[np.isfinite(values)]
    below = low is not None and known.size > 0 and bool(known.min() < low)
    above = high is not None and known.size > 0 and bool(known.max() > high)
    return {(False, False): "neither", (True, False): "min", (False, True): "max",
            (True, True): "both"}[(below, above)]


def value_order(values: npt.NDArray[np.float64]) -> Rows:
    """Drawing order: increasing value so that high values stay visible, the links without a
    value first, beneath all others."""
    return np.argsort(np.where(np.isfinite(values), values, -np.inf), kind="stable")


@dataclass(frozen=True)
class Categories:
    """A string field's most frequent values, each link's place among them (-1 for "other"),
    and how many links and distinct values "other" groups."""

    names: list[str]
    place: Rows
    counts: npt.NDArray[np.int64]
    other_links: int
    other_values: int

    def order(self) -> Rows:
        """Drawing order: "other" first, then the values from the most frequent to the least,
        so that rare values stay visible."""
        return np.argsort(self.place, kind="stable")


def frequent_values(found: Distinct, rows: Rows, categories: int) -> Categories:
    """The ``categories`` most frequent values among the rows (ties in byte order) and the
    place of each of those rows; ``found`` is the column's ``distinct``."""
    values, inverse, _ = found
    codes = inverse[rows]
    counts = np.bincount(codes, minlength=len(values))
    by_count = np.argsort(-counts, kind="stable")
    held = int(np.count_nonzero(counts))
    shown = by_count[:min(categories, held)]
    place = np.full(len(values), -1)
    place[shown] = np.arange(len(shown))
    return Categories(
        names=[values[row].decode("utf-8", "replace") for row in shown],
        place=place[codes],
        counts=counts[shown].astype(np.int64),
        other_links=len(rows) - int(counts[shown].sum()),
        other_values=held - len(shown),
    )


def distinct(strings: StringColumn) -> Distinct:
    """The distinct values in byte order, the index of each row's value among them, and how
    many rows hold each: ``numpy.unique`` of the values, without sorting the strings themselves.

    Rows are grouped by a 64-bit hash of their bytes, which sorts as fast as integers; each row
    is then checked against the first row of its group, and only a collision (two values with
    one hash) falls back to sorting the strings.
    """
    padded = fixed_width(strings)
    matrix = padded.view(np.uint8).reshape(len(padded), padded.itemsize)
    multipliers = np.cumprod(np.full(matrix.shape[1], 0x100000001B3, dtype=np.uint64))
    hashes = matrix.astype(np.uint64) @ multipliers  # wraps around, as a hash may
    _, first, by_hash = np.unique(hashes, return_index=True, return_inverse=True)
    by_hash = by_hash.reshape(-1)
    if not np.array_equal(padded, padded[first[by_hash]]):
        values, inverse, counts = np.unique(padded, return_inverse=True, return_counts=True)
        return values, inverse.reshape(-1), counts
    values = padded[first]
    order = np.argsort(values, kind="stable")
    rank = np.empty(len(order), dtype=np.intp)
    rank[order] = np.arange(len(order))
    inverse = rank[by_hash]
    return values[order], inverse, np.bincount(inverse, minlength=len(order))


def fixed_width(strings: StringColumn) -> npt.NDArray[np.bytes_]:
    """The values as NumPy fixed-width bytes, which sort and compare much faster than Python
    strings (values never end in NUL bytes, which the padding would drop)."""
    lengths = strings.lengths()
    width = max(1, int(lengths.max(initial=0)))
    padded = np.zeros((len(strings), width), dtype=np.uint8)
    rows = np.repeat(np.arange(len(strings)), lengths)
    starts = strings.offsets[:-1] - strings.offsets[0]
    padded[rows, np.arange(int(lengths.sum())) - np.repeat(starts, lengths)] = \
        strings.data[strings.offsets[0]:strings.offsets[-1]]
    return padded.view(f"S{width}").reshape(-1)
