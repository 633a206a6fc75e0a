"""korvante.plot: which links are drawn, where, in which colour and order, with which colour bar,
legend, title and limits, as vector lines and as an image."""

from __future__ import annotations

import re
import sys

import numpy as np
import pytest

import korvante

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402

from korvante._draw import plot as plotting  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def town(**links):
    """Four nodes on a 10 × 4 rectangle and four links around it."""
    nodes = {"N": [1, 2, 3, 4], "x": [0.0, 10.0, 10.0, 0.0], "y": [0.0, 0.0, 4.0, 4.0]}
    columns = {"A": [1, 2, 3, 4], "B": [2, 3, 4, 1], **links}
    return korvante.Network(nodes, columns, banner="NET test town")


def line_collection(ax):
    (collection,) = [c for c in ax.collections if isinstance(c, LineCollection)]
    return collection


def colour_bar(ax):
    bars = [a for a in ax.figure.axes if a is not ax]
    return bars[0] if bars else None


def assert_limits_cover(ax, x_low, x_high, y_low, y_high):
    (left, right), (bottom, top) = ax.get_xlim(), ax.get_ylim()
    assert left < x_low and right > x_high and bottom < y_low and top > y_high
    # A small margin only: the network fills the axes.
    assert right - left < (x_high - x_low) * 1.1 and top - bottom < (y_high - y_low) * 1.1


# The default colour range of the values 100, 200, 300 and 400: their 2nd and 98th percentiles,
# and where each value falls in it (the ends beyond it take the end colours).
ROBUST_RANGE = (106.0, 394.0)
ROBUST_SHARES = np.clip((np.array([100.0, 200.0, 300.0, 400.0]) - 106.0) / 288.0, 0.0, 1.0)


def test_numeric_field_as_lines():
    ax = korvante.plot(town(volume=[300.0, 100.0, 400.0, 200.0]), "volume", cmap="viridis")
    lines = line_collection(ax)
    # Drawn from the least value to the greatest, each in its colour of the colormap.
    assert [segment.tolist() for segment in lines.get_segments()] == [
        [[10, 0], [10, 4]], [[0, 4], [0, 0]], [[0, 0], [10, 0]], [[10, 4], [0, 4]]]
    viridis = matplotlib.colormaps["viridis"]
    np.testing.assert_allclose(lines.get_colors(), viridis(ROBUST_SHARES))
    bar = colour_bar(ax)
    assert bar is not None and bar.get_ylabel() == "volume"
    assert bar.get_ylim() == pytest.approx(ROBUST_RANGE)
    assert ax.get_title() == "NET test town"
    assert ax.get_aspect() == 1.0
    assert_limits_cover(ax, 0, 10, 0, 4)
    assert ax.get_legend() is None


@pytest.mark.parametrize("connectors, drawn, widths", [
    # Links 1-2 and 4-1 touch the zone 1: as the others, thin and grey beneath them, or left out.
    ("show", [[[10, 0], [10, 4]], [[10, 4], [0, 4]], [[0, 0], [10, 0]], [[0, 4], [0, 0]]],
     [0.8] * 4),
    ("thin", [[[0, 0], [10, 0]], [[0, 4], [0, 0]], [[10, 0], [10, 4]], [[10, 4], [0, 4]]],
     [0.8 * plotting.THIN] * 2 + [0.8] * 2),
    ("hide", [[[10, 0], [10, 4]], [[10, 4], [0, 4]]], [0.8] * 2),
])
def test_zone_connectors_drawn_apart(connectors, drawn, widths):
    network = town(volume=[49500.0, 100.0, 400.0, 49500.0]).replace(zones=1)
    ax = korvante.plot(network, "volume", connectors=connectors)
    lines = line_collection(ax)
    assert [segment.tolist() for segment in lines.get_segments()] == drawn
    np.testing.assert_allclose(lines.get_linewidths(), widths)
    # Apart or hidden, the connectors' placeholder values leave the roads their colour range.
    low, high = colour_bar(ax).get_ylim()
    assert high < 49500 if connectors != "show" else high > 40000
    if connectors == "thin":
        grey = to_rgba(plotting.NO_VALUE_COLOUR)
        np.testing.assert_allclose(lines.get_colors()[:2], [grey, grey])


@pytest.mark.parametrize("method", ["lines", "image"])
def test_longitude_and_latitude_keep_their_shape(method):
    # At 60° south a degree of longitude is half as long as one of latitude.
    network = korvante.Network({"N": [1, 2, 3], "lon": [150.0, 151.0, 151.0],
                                "lat": [-60.5, -60.5, -59.5]}, {"A": [1, 2], "B": [2, 3]})
    ax = korvante.plot(network, method=method)
    ax.figure.canvas.draw()
    box = ax.get_window_extent()
    (left, right), (bottom, top) = ax.get_xlim(), ax.get_ylim()
    across = box.width / (right - left)  # pixels per degree of longitude
    up = box.height / (top - bottom)  # and of latitude
    assert across / up == pytest.approx(np.cos(np.radians(60)), rel=0.01)
    # A projected grid keeps an aspect of 1.
    assert korvante.plot(town()).get_aspect() == 1.0


def test_colour_range_and_values_without_colour():
    ax = korvante.plot(town(volume=np.array([np.nan, 0.0, 50.0, np.inf])), "volume", vmin=0, vmax=100,
                       cmap="plasma")
    lines = line_collection(ax)
    grey = to_rgba(plotting.NO_VALUE_COLOUR)
    plasma = matplotlib.colormaps["plasma"]
    # The links without a value come first, in grey; then 0 and 50 on the 0..100 scale.
    np.testing.assert_allclose(lines.get_colors(), [grey, grey, plasma(0.0), plasma(0.5)])
    assert colour_bar(ax).get_ylim() == (0.0, 100.0)


def test_string_field_with_a_legend():
    kinds = ["road", "rail", "road", "ferry", "road", "rail", "bus"]
    network = korvante.Network(
        {"N": [1, 2], "x": [0.0, 1.0], "y": [0.0, 1.0]},
        {"A": [1] * 7, "B": [2] * 7, "kind": kinds},
    )
    ax = korvante.plot(network, "kind", categories=2)
    legend = ax.get_legend()
    assert legend.get_title().get_text() == "kind"
    labels = [text.get_text() for text in legend.get_texts()]
    assert labels == ["road", "rail", "other (2 values)"]
    colours = {label: to_rgba(handle.get_color())
               for label, handle in zip(labels, legend.legend_handles)}
    # "other" first, then the most frequent value, the rarer drawn over it.
    drawn = [tuple(c) for c in line_collection(ax).get_colors()]
    assert drawn == [colours["other (2 values)"]] * 2 + [colours["road"]] * 3 + \
        [colours["rail"]] * 2
    assert len(set(colours.values())) == 3
    assert colour_bar(ax) is None


def test_legend_labels_of_any_text():
    network = korvante.Network(
        {"N": [1, 2], "x": [0.0, 1.0], "y": [0.0, 1.0]},
        {"A": [1] * 4, "B": [2] * 4, "street": ["Rue de l'Église", "", "Rue de l'Église", "Zoo"]},
    )
    ax = korvante.plot(network, "street", categories=2)
    labels = [text.get_text() for text in ax.get_legend().get_texts()]
    assert labels == ["Rue de l'Église", "(empty)", "other (1 value)"]


def test_one_colour_without_a_field_into_given_axes():
    figure, ax = plt.subplots()
    returned = korvante.plot(town(), ax=ax, title="Base year", linewidth=2.5)
    assert returned is ax and ax.figure is figure
    lines = line_collection(ax)
    assert len(lines.get_segments()) == 4
    assert {tuple(c) for c in lines.get_colors()} == {to_rgba(plotting.SINGLE_COLOUR)}
    assert lines.get_linewidths()[0] == 2.5
    assert ax.get_title() == "Base year"
    assert colour_bar(ax) is None and ax.get_legend() is None


def test_unplaced_links_are_left_out_with_a_warning():
    network = korvante.Network({"N": [1, 2, 3], "x": np.array([0.0, 1.0, np.nan]), "y": [0.0, 1.0, 1.0]},
                               {"A": [1, 2, 1, 8], "B": [2, 1, 3, 1]})
    with pytest.warns(UserWarning, match=re.escape(
            "2 of 4 links have no straight line (1 with an end that is not a node, 1 with an end "
            "node whose 'x' or 'y' is not finite); they are not drawn")) as caught:
        ax = korvante.plot(network)
    assert caught[0].filename == __file__
    assert len(line_collection(ax).get_segments()) == 2


@pytest.mark.parametrize("method", ["lines", "image"])
@pytest.mark.parametrize("nodes, values, x_limits, colour", [
    # No links: nothing drawn, the nodes still framed.
    ({"x": [0.0, 1.0], "y": [0.0, 2.0]}, [], (-0.02, 1.02), None),
    # No value: the link drawn in grey, the colour scale left to matplotlib.
    ({"x": [0.0, 1.0], "y": [0.0, 2.0]}, [np.nan], (-0.02, 1.02), plotting.NO_VALUE_COLOUR),
    # One place: a frame of its own around it.
    ({"x": [5.0, 5.0], "y": [5.0, 5.0]}, [3.0], (4.0, 6.0), "viridis"),
])
def test_degenerate_networks(method, nodes, values, x_limits, colour):
    links = {"A": np.ones(len(values), np.int32), "B": np.full(len(values), 2, np.int32),
             "v": np.array(values, dtype=float)}
    ax = korvante.plot(korvante.Network({"N": [1, 2], **nodes}, links), "v", method=method,
                       cmap="viridis")
    assert ax.get_xlim() == pytest.approx(x_limits)
    if method == "lines":
        drawn = line_collection(ax).get_colors()[:len(values)]
    else:
        pixels = np.asarray(ax.images[0].get_array())
        drawn = np.unique(pixels[pixels[..., 3] > 0], axis=0)
    # A single value takes the bottom of the scale.
    expected = [] if colour is None else [
        matplotlib.colormaps["viridis"](0.0) if colour == "viridis" else to_rgba(colour)]
    np.testing.assert_allclose(drawn, np.reshape(expected, (-1, 4)))


@pytest.mark.parametrize("column, options, error, message", [
    ("speed", {}, ValueError, "column 'speed' is not a link field; the link fields are "
                              "'volume', 'kind'"),
    (3, {}, TypeError, "column must be the name of a link field, not int"),
    ("kind", {"vmax": 5}, ValueError, "vmin and vmax set a numeric colour range, but 'kind' is "
                                      "a string field"),
    ("kind", {"categories": 0}, ValueError, "categories must be a whole number of at least 1"),
    (None, {"method": "svg"}, ValueError, "method must be 'auto', 'lines' or 'image'"),
    (None, {"x": "east"}, ValueError, "x='east' is not a node field"),
    ("volume", {"vmin": 5, "vmax": 1}, ValueError, "vmin=5 is greater than vmax=1"),
    (None, {"connectors": "grey"}, ValueError, "connectors must be 'show', 'thin' or 'hide' "
                                               "(got 'grey')"),
])
def test_refusals_draw_nothing(column, options, error, message):
    figure, ax = plt.subplots()
    network = town(volume=[1.0] * 4, kind=["a"] * 4)
    with pytest.raises(error, match=re.escape(message)):
        korvante.plot(network, column, ax=ax, **options)
    assert not ax.collections and not ax.images and figure.axes == [ax]


def test_no_coordinates_draws_nothing():
    network = korvante.Network({"N": [1, 2], "east": [0.0, 1.0]}, {"A": [1], "B": [2]})
    with pytest.raises(ValueError, match="no node coordinates found"):
        korvante.plot(network)
    assert plt.get_fignums() == []


def test_needs_a_network():
    with pytest.raises(TypeError, match="network must be a korvante.Network, a path, a "
                       "bytes-like object holding a network file or a binary file object, "
                       "not dict"):
        korvante.plot({"N": [1]})


@pytest.mark.parametrize("kind", ["path", "str", "bytes"])
def test_a_source_is_drawn_as_its_network(tmp_path, kind):
    network = town(volume=[300.0, 100.0, 400.0, 200.0])
    path = tmp_path / "town.net"
    network.write(path)
    source = {"path": path, "str": str(path), "bytes": path.read_bytes()}[kind]
    drawn, expected = line_collection(korvante.plot(source, "volume")), line_collection(
        korvante.plot(network, "volume"))
    assert [s.tolist() for s in drawn.get_segments()] == [
        s.tolist() for s in expected.get_segments()]
    np.testing.assert_array_equal(drawn.get_colors(), expected.get_colors())


def test_missing_library_is_named(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'korvante[plot]'")):
        korvante.plot(town())


# ---- the image ---------------------------------------------------------------------------------

@pytest.mark.parametrize("x0, y0, x1, y1, pixels", [
    # Along the bottom row, each pixel once.
    (0.5, 0.5, 4.5, 0.5, {(0, c) for c in range(5)}),
    # Up the middle column, drawn from top to bottom.
    (2.5, 2.9, 2.5, 0.1, {(r, 2) for r in range(3)}),
    # A diagonal, without gaps.
    (0.0, 0.0, 2.9, 2.9, {(0, 0), (1, 1), (2, 2)}),
    # A link of no length still marks its pixel; one past the edge is kept at the edge.
    (3.2, 1.7, 3.2, 1.7, {(1, 3)}),
    (4.0, 0.0, 5.0, 0.0, {(0, 4)}),
])
def test_rasterised_line(x0, y0, x1, y1, pixels):
    top = plotting.topmost_link(*(np.array([v]) for v in (x0, y0, x1, y1)), 5, 3)
    assert {divmod(int(p), 5) for p in np.flatnonzero(top >= 0)} == pixels
    assert set(top[top >= 0]) == {0}


def test_rasterised_later_link_on_top(monkeypatch):
    # Two crossing links, a third beneath both; blocks of a few samples only.
    monkeypatch.setattr(plotting, "SAMPLES_PER_BLOCK", 3)
    x0, y0 = np.array([0.5, 0.5, 2.5]), np.array([1.5, 1.5, 0.5])
    x1, y1 = np.array([4.5, 4.5, 2.5]), np.array([1.5, 1.5, 2.5])
    top = plotting.topmost_link(x0, y0, x1, y1, 5, 3).reshape(3, 5)
    assert top.tolist() == [[-1, -1, 2, -1, -1], [1, 1, 2, 1, 1], [-1, -1, 2, -1, -1]]


def test_numeric_field_as_an_image():
    figure, ax = plt.subplots(figsize=(4, 4), dpi=50)
    ax = korvante.plot(town(volume=[300.0, 100.0, 400.0, 200.0]), "volume", method="image",
                       ax=ax, cmap="viridis")
    assert not [c for c in ax.collections if isinstance(c, LineCollection)]
    (image,) = ax.images
    pixels = image.get_array()
    height, width, _ = pixels.shape
    # Square pixels, as many as the axes have on the page.
    figure.canvas.draw()
    box = ax.get_window_extent()
    assert abs(width - box.width) <= 2 and abs(height - box.height) <= 2
    left, right, bottom, top = image.get_extent()
    assert (right - left) / width == pytest.approx((top - bottom) / height)
    coloured = np.asarray(pixels[..., 3] > 0)
    # Only the frame of the rectangle is coloured, in the pixels where its corners fall, with
    # the links' own colours.
    size = (right - left) / width
    (c0, c1), (r0, r1) = ((np.array(ends) - low) // size for ends, low in (
        ((0, 10), left), ((0, 4), bottom)))
    frame = np.zeros_like(coloured)
    frame[int(r0):int(r1) + 1, int(c0):int(c1) + 1] = True
    frame[int(r0) + 1:int(r1), int(c0) + 1:int(c1)] = False
    assert (coloured == frame).all()
    viridis = matplotlib.colormaps["viridis"]
    colours = {tuple(np.round(c, 6)) for c in pixels[coloured]}
    assert colours == {tuple(np.round(viridis(v), 6)) for v in ROBUST_SHARES}
    # The greatest value (the top edge) is drawn over the corners it shares.
    assert tuple(np.round(pixels[int(r1), int(c0)], 6)) == tuple(np.round(viridis(1.0), 6))
    assert colour_bar(ax).get_ylim() == pytest.approx(ROBUST_RANGE)
    assert_limits_cover(ax, 0, 10, 0, 4)


def test_auto_switches_to_the_image_above_the_limit(monkeypatch):
    monkeypatch.setattr(plotting, "LINES_LIMIT", 3)
    assert korvante.plot(town()).images
    monkeypatch.setattr(plotting, "LINES_LIMIT", 4)
    ax = korvante.plot(town())
    assert not ax.images and len(line_collection(ax).get_segments()) == 4


# ---- real networks --------------------------------------------------------------------------------

def real_network(networks_dir, name):
    pd = pytest.importorskip("pandas")
    folder = networks_dir / name
    return korvante.Network(pd.read_csv(folder / "nodes.csv"), pd.read_csv(folder / "links.csv"),
                            node_id="node", a_node="a", b_node="b", banner=f"NET {name}")


@pytest.mark.parametrize("name, method", [("SiouxFalls", "lines"), ("Chicago-Sketch", "lines"),
                                          ("Philadelphia", "image"), ("Sydney", "image")])
def test_real_networks_to_png(networks_dir, tmp_path, name, method):
    network = real_network(networks_dir, name)
    ax = korvante.plot(network, "capacity", method=method)
    if method == "lines":
        assert len(line_collection(ax).get_segments()) == len(network.links)
    else:
        coloured = ax.images[0].get_array()[..., 3] > 0
        assert coloured.sum() > coloured.size * 0.02
    capacity = network.links["capacity"]
    assert colour_bar(ax).get_ylim() == pytest.approx(np.percentile(capacity, [2, 98]))
    assert ax.get_title() == f"NET {name}"
    x, y = network.nodes["x"], network.nodes["y"]
    assert_limits_cover(ax, x.min(), x.max(), y.min(), y.max())
    path = tmp_path / "network.png"
    ax.figure.savefig(path)
    picture = plt.imread(path)
    # Something other than the white background and black text is on the page.
    assert (np.ptp(picture[..., :3], axis=2) > 0.2).sum() > 1000
