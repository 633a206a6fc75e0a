"""korvante.explore: the map page, checked as built and as drawn by headless Chromium offline.

The browser tests look at pixels of the compositor's screenshot where the page says a point of
the data lands, hover with real mouse events, and record every request the page makes (every
host name resolves to nothing, and nothing but the page's own file may be asked for).
"""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest
from browser import Browser, chromium

import korvante
from korvante._draw.explore.data import FieldBudget, nbytes

WIDTH, HEIGHT = 900, 600
GREY = "#c8c8c8"


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def town(**fields):
    """Four nodes on a 10 × 4 rectangle and four links around it."""
    nodes = {"N": [1, 2, 3, 4], "x": [0.0, 10.0, 10.0, 0.0], "y": [0.0, 0.0, 4.0, 4.0],
             "name": ["Depot", "Mill", "Quay", "Station"]}
    return korvante.Network(nodes, {"A": [1, 2, 3, 4], "B": [2, 3, 4, 1], **fields},
                            banner="NET test town")


def scenario():
    """The town again with link 2-3 changed, 4-1 removed and 1-3 added."""
    return town(volume=[300.0, 100.0, 400.0, 200.0]).replace(links={
        "A": [1, 2, 3, 1], "B": [2, 3, 4, 3], "volume": [300.0, 150.0, 400.0, 1.0]})


@pytest.fixture(scope="module")
def browser():
    if chromium() is None:
        pytest.skip("chromium is not installed (make chromium installs it)")
    with Browser() as running:
        yield running


@pytest.fixture
def shown(browser, tmp_path):
    """shown(map) saves the map, opens it, and gives the drawn page."""
    opened = []

    def show(view, renderer="webgl", before=None):
        path = tmp_path / f"map{len(opened)}.html"
        view.save(path)
        page = browser.open(path, WIDTH, HEIGHT, before=before)
        opened.append(page)
        assert page.evaluate("document.documentElement.dataset.renderer") == renderer
        return page

    yield show
    for page in opened:
        # Nothing was asked for but the page itself, and its script raised nothing.
        assert page.requests() == [page.url]
        assert page.exceptions() == []
        page.close()


def point(page, x, y):
    sx, sy = page.evaluate(f"korvanteMap.screenOf({x}, {y})")
    return round(sx), round(sy)


def colour_near(pixels, at):
    """The colours within a pixel of a point (a one-pixel line may fall on either side)."""
    x, y = at
    return {tuple(int(c) for c in p) for p in pixels[y - 1:y + 2, x - 1:x + 2].reshape(-1, 3)}


def hover_at(page, at):
    page.mouse("mouseMoved", *at)
    return page.evaluate("document.getElementById('hover').hidden ? null : "
                         "document.getElementById('hover').innerText")


def legend(page):
    return page.evaluate("document.getElementById('legend').innerText").split("\n")


# ---- the page as built --------------------------------------------------------------------------

URL_USE = re.compile(r"""(?:src|href|import|fetch|url)\s*[=(]?\s*["'(]?\s*https?:""", re.I)


@pytest.mark.parametrize("view", [
    lambda: town(volume=[1.0, 2.0, 3.0, 4.0]).explore("volume"),
    lambda: town(kind=["a", "b", "a", "c"]).explore("kind"),
    lambda: korvante.explore(town()),
    lambda: korvante.diff(town(volume=[300.0, 100.0, 400.0, 200.0]), scenario()).explore(),
], ids=["numeric", "string", "one colour", "comparison"])
def test_the_page_holds_everything_it_needs(view):
    page = view().html
    assert page.startswith("<!DOCTYPE html>")
    assert not URL_USE.search(page)
    assert not re.search(r"<(?:script|link|img|iframe)[^>]+(?:src|href)=", page)
    assert "data-rendered" not in page  # set by the script once it has drawn


def test_repr_html_is_the_page_in_an_iframe():
    view = town().explore(width=640, title="Town <centre>")
    frame = view._repr_html_()
    assert frame.startswith("<iframe srcdoc=\"&lt;!DOCTYPE html&gt;")
    assert "width:640px;height:600px" in frame and "<title>Town &lt;centre&gt;</title>" in view.html
    assert "width:80%" in town().explore(width="80%")._repr_html_()


def test_save_replaces_a_file_whole(tmp_path):
    target = tmp_path / "town.html"
    target.write_text("old")
    town().explore().save(target)
    assert target.read_text(encoding="utf-8") == town().explore().html
    assert [p.name for p in tmp_path.iterdir()] == ["town.html"]


@pytest.mark.parametrize("values, kind", [
    ([0.904, 12.5, -3.0, 0.001], "scaled"),
    ([1800.0, 900.0, 2400.0, 1e6], "scaled"),
    ([1 / 3, 2.0, 3.0, 4.0], "float"),
    ([np.nan, 2.0, np.inf, 4.0], "float"),
])
def test_numeric_fields_are_stored_small_and_exact(values, kind):
    from korvante._draw.explore.data import numeric_field

    entry = numeric_field("v", np.array(values), np.arange(len(values)))
    assert entry["kind"] == kind
    if kind == "scaled":
        import base64

        codes = np.frombuffer(base64.b64decode(entry["codes"]["base64"]),
                              dtype={"Uint8Array": np.uint8, "Uint16Array": np.uint16,
                                     "Uint32Array": np.uint32}[entry["codes"]["type"]])
        back = (entry["base"] + codes) / 10.0 ** entry["decimals"]
        assert back.tolist() == values


def test_fields_beyond_the_budget_are_left_out_and_named():
    budget = FieldBudget(limit=10)
    taken = [budget.take(name, np.arange(4.0), np.arange(4)) for name in ("a", "b", "c")]
    assert [t is not None for t in taken] == [True, True, False]
    assert budget.omitted == ["c"] and nbytes(taken[0]) == 4


def test_distinct_strings_are_numpy_unique():
    from korvante._draw.colours import distinct, fixed_width
    from korvante._tables.strings import StringColumn

    texts = ["Mill Road", "", "Ōtautahi", "a", "a\x00b", "ab", "Mill Road", "b", "", "ab"]
    strings = StringColumn.from_texts(texts * 3).take(np.arange(30)[::-1].copy())
    values, inverse, counts = distinct(strings)
    expected = np.unique(fixed_width(strings), return_inverse=True, return_counts=True)
    assert values.tolist() == expected[0].tolist()
    assert inverse.tolist() == expected[1].reshape(-1).tolist()
    assert counts.tolist() == expected[2].tolist()


# ---- mistakes -----------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda: town().explore("speed"), ValueError,
     "column 'speed' is not a link field; the link fields are none"),
    (lambda: korvante.Network({"N": [1, 2], "east": [0.0, 1.0]}, {"A": [1], "B": [2]}).explore(),
     ValueError, "no node coordinates found: the node table has no numeric fields named X/Y"),
    (lambda: town().explore(x="east"), ValueError, "x='east' is not a node field"),
    (lambda: town().explore(categories=0), ValueError, "categories must be a whole number"),
    (lambda: town(kind=["a"] * 4).explore("kind", cmap="no such map"), (ValueError, ImportError),
     "cmap='no such map'"),
    (lambda: korvante.explore({"N": [1]}), TypeError, "explore() takes a korvante.Network"),
    (lambda: korvante.diff(town(), town()).explore("speed"), ValueError,
     "column 'speed' is not a link field of either network; the link fields are none"),
    (lambda: korvante.explore(korvante.diff(town(), town()), cmap="magma"), ValueError,
     "a comparison is coloured by change"),
    (lambda: town().explore(width=[3]), TypeError, "width must be"),
    (lambda: town(v=[1.0] * 4).explore("v", vmin=2, vmax=1), ValueError,
     "vmin=2 is greater than vmax=1"),
    (lambda: town().explore(connectors="off"), ValueError,
     "connectors must be 'show', 'thin' or 'hide' (got 'off')"),
    (lambda: korvante.explore(korvante.diff(town(), town()), connectors="hide"), ValueError,
     "a comparison is coloured by change"),
])
def test_mistakes_are_named(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


def test_links_without_a_place_are_left_out_with_a_warning():
    network = korvante.Network({"N": [1, 2], "x": [0.0, np.nan], "y": [0.0, 1.0]},
                               {"A": [1, 1, 1], "B": [1, 2, 7]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        view = network.explore()
    assert [str(w.message) for w in caught] == [
        "2 of 3 links have no straight line (1 with an end that is not a node, 1 with an end "
        "node whose 'x' or 'y' is not finite); they are not drawn"]
    assert '"links":{"count":1' in view.html


# ---- drawn in the browser -----------------------------------------------------------------------

def test_numeric_field_colours_and_colour_bar(shown):
    page = shown(town(volume=[100.0, 250.0, 400.0, np.nan]).explore("volume"))
    pixels = page.screenshot()
    # Drawn without antialiasing, each link has exactly its colour of viridis: the least value
    # (below the range's low end, the 2nd percentile) its first entry, the middle one its
    # middle, the greatest (above the 98th percentile) its last; no value is grey.
    expected = {(5, 0): "#440154", (10, 2): "#21918c", (5, 4): "#fde725", (0, 2): GREY}
    for (x, y), colour in expected.items():
        assert rgb(colour) in colour_near(pixels, point(page, x, y)), (x, y, colour)
    # Whole lines, not a few pixels: the bottom link spans 10 of the view's units.
    run = np.all(pixels == rgb("#440154"), axis=2).sum()
    left, right = point(page, 0, 0)[0], point(page, 10, 0)[0]
    assert run >= 0.95 * (right - left)
    assert legend(page) == ["volume", "≤ 106", "≥ 394", "no value", "1"]


def test_zone_connectors_and_a_given_range(shown):
    # Links 1-2 and 4-1 touch the zone 1 and hold a placeholder capacity.
    network = town(volume=[49500.0, 250.0, 400.0, 49500.0]).replace(zones=1)
    page = shown(network.explore("volume", connectors="thin"))
    pixels = page.screenshot()
    # The roads' own range (the percentiles of 250 and 400), the connectors grey beneath.
    for (x, y), colour in {(5, 0): GREY, (0, 2): GREY, (10, 2): "#440154",
                           (5, 4): "#fde725"}.items():
        assert rgb(colour) in colour_near(pixels, point(page, x, y)), (x, y, colour)
    assert legend(page) == ["volume", "≤ 253", "≥ 397", "zone connectors", "2"]
    page = shown(network.explore("volume", connectors="hide", vmin=0, vmax=500))
    assert legend(page) == ["volume", "0", "500"]
    assert page.evaluate("document.getElementById('counts').textContent") == \
        "2 links, 4 nodes"


def test_string_field_legend_and_colours(shown):
    page = shown(town(kind=["road", "rail", "road", "path"]).explore("kind", categories=2))
    pixels = page.screenshot()
    # tab10's first two colours for the two most frequent values (ties in byte order: "path"
    # before "rail"), and grey for "other".
    for (x, y), colour in {(5, 0): "#1f77b4", (5, 4): "#1f77b4", (0, 2): "#ff7f0e",
                           (10, 2): GREY}.items():
        assert rgb(colour) in colour_near(pixels, point(page, x, y)), (x, y, colour)
    assert legend(page) == ["kind", "road", "2", "path", "1", "other (1 value)", "1"]


def test_hover_shows_a_links_fields_and_a_nodes(shown):
    page = shown(town(volume=[0.904, 25900.20064, -3.0, np.nan],
                      kind=["road", "", "Ōtautahi", "road"]).explore("kind"))
    assert hover_at(page, point(page, 10, 2)) == \
        "link 2 → 3\nkind:\nvolume: 25900.20064"
    assert hover_at(page, point(page, 5, 4)) == "link 3 → 4\nkind: Ōtautahi\nvolume: -3"
    assert hover_at(page, point(page, 0, 2)) == "link 4 → 1\nkind: road\nvolume: NaN"
    # Nodes are drawn at this zoom, and the nearest one wins over its links.
    assert hover_at(page, point(page, 10, 0)) == "node 2\nx: 10\ny: 0\nname: Mill"
    assert hover_at(page, (450, 300)) is None  # inside the rectangle, far from every link


def test_search_finds_a_link_and_a_node(shown):
    page = shown(town(volume=[1.0, 2.0, 3.0, 4.0]).explore())
    assert page.evaluate("korvanteMap.search('3-4')") is True
    assert page.evaluate("document.getElementById('hover').innerText") == "link 3 → 4\nvolume: 3"
    assert page.evaluate("korvanteMap.search('4')") is True
    assert page.evaluate("document.getElementById('hover').innerText").startswith("node 4\n")
    assert page.evaluate("korvanteMap.search('2 → 1')") is False


def test_wheel_zooms_about_the_pointer_and_drag_pans(shown):
    page = shown(town().explore())
    corner = point(page, 0, 0)
    far = point(page, 10, 4)
    page.mouse("mouseWheel", *corner, deltaX=0, deltaY=-347)  # exp(0.694) = 2
    assert point(page, 0, 0) == corner
    zoomed = point(page, 10, 4)
    assert zoomed[0] - corner[0] == pytest.approx(2 * (far[0] - corner[0]), abs=2)
    page.mouse("mousePressed", 400, 300, button="left", clickCount=1)
    page.mouse("mouseMoved", 350, 320, button="left")
    page.mouse("mouseReleased", 350, 320, button="left", clickCount=1)
    assert point(page, 0, 0) == (corner[0] - 50, corner[1] + 20)


def test_a_pinch_zooms_and_a_finger_pans(shown):
    page = shown(town().explore())
    corner, far = point(page, 0, 0), point(page, 10, 4)

    def touch(kind, *points):
        page.call("Input.dispatchTouchEvent", type=kind,
                  touchPoints=[{"x": x, "y": y, "id": i} for i, (x, y) in points])

    # Two fingers 100 px apart about (450, 300) move to 200 px apart: twice the scale there.
    touch("touchStart", (1, (400, 300)), (2, (500, 300)))
    for step in range(1, 6):
        touch("touchMove", (1, (400 - 10 * step, 300)), (2, (500 + 10 * step, 300)))
    touch("touchEnd")
    # Each finger's move is its own event, so the centre of the zoom wanders by a few pixels.
    zoomed = point(page, 0, 0)
    assert zoomed == pytest.approx((450 - 2 * (450 - corner[0]), 300 - 2 * (300 - corner[1])),
                                   abs=5)
    assert point(page, 10, 4)[0] - zoomed[0] == pytest.approx(2 * (far[0] - corner[0]), abs=2)
    touch("touchStart", (3, (400, 300)))
    touch("touchMove", (3, (430, 280)))
    touch("touchEnd")
    assert point(page, 0, 0) == (zoomed[0] + 30, zoomed[1] - 20)


NO_WEBGL = ("const made = HTMLCanvasElement.prototype.getContext;"
            "HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {"
            "  return kind === 'webgl' ? null : made.call(this, kind, ...rest); };")


def test_without_webgl_a_canvas_draws_the_same_links(shown):
    page = shown(town(volume=[100.0, 250.0, 400.0, np.nan]).explore("volume"), "canvas",
                 NO_WEBGL)
    pixels = page.screenshot().astype(int)
    # A canvas smooths its lines, so each link shows as its colour blended with white.
    for (x, y), colour in {(5, 0): "#440154", (10, 2): "#21918c", (5, 4): "#fde725"}.items():
        near = np.array(sorted(colour_near(pixels, point(page, x, y))))
        darkest = near[np.argmin(near.sum(axis=1))]
        expected = np.array(rgb(colour))
        assert np.allclose((255 - darkest) / np.maximum(255 - expected, 1),
                           ((255 - darkest) / np.maximum(255 - expected, 1)).mean(), atol=0.15)
    assert hover_at(page, point(page, 5, 4)) == "link 3 → 4\nvolume: 400"


def test_longitude_is_shortened_by_latitude(shown):
    # A square of one degree at 60° south is half as wide as it is high, and about 111 km high.
    network = korvante.Network({"N": [1, 2, 3], "lon": [150.0, 151.0, 151.0],
                                "lat": [-60.5, -60.5, -59.5]}, {"A": [1, 2], "B": [2, 3]})
    page = shown(network.explore())
    (x0, y0), (x1, _), (_, y1) = (point(page, *p) for p in ((150, -60.5), (151, -60.5),
                                                            (151, -59.5)))
    assert (x1 - x0) / (y0 - y1) == pytest.approx(np.cos(np.radians(60)), abs=0.01)
    label = page.evaluate("document.getElementById('scale-label').textContent")
    bar = page.evaluate("document.getElementById('scale-bar').offsetWidth")
    metres = float(label.split()[0]) * (1000 if label.endswith("km") else 1)
    assert metres / bar == pytest.approx(111_195 / (y0 - y1), rel=0.05)


def before_town():
    return town(volume=[300.0, 100.0, 400.0, 200.0])


def test_a_comparison_in_its_colours(shown):
    page = shown(korvante.diff(before_town(), scenario()).explore())
    pixels = page.screenshot()
    colours = {(5, 0): GREY, (10, 2): "#1f77b4", (0, 2): "#d62728", (2.5, 1): "#2ca02c"}
    for (x, y), colour in colours.items():
        assert rgb(colour) in colour_near(pixels, point(page, x, y)), (x, y, colour)
    assert legend(page) == ["changes", "changed", "1", "added", "1", "removed", "1",
                            "unchanged", "2"]
    assert hover_at(page, point(page, 10, 2)) == "link 2 → 3 (changed)\nvolume: 100 → 150"
    assert hover_at(page, point(page, 0, 2)) == "link 4 → 1 (removed)"
    # A removed link is drawn wide enough to be seen (the others are one pixel).
    for renderer, before in (("webgl", None), ("canvas", NO_WEBGL)):
        page = shown(korvante.diff(before_town(), scenario()).explore(
            title="base.net → scenario.net\nNET test town"), renderer, before)
        pixels = page.screenshot().astype(int)
        sx, sy = point(page, 0, 2)
        reddish = (pixels[sy, sx - 4:sx + 5, 0] - pixels[sy, sx - 4:sx + 5, 1]) > 60
        assert reddish.sum() >= 3, renderer
        banner = [line for line in page.evaluate(
            "document.getElementById('banner').innerText").split("\n") if line]
        assert banner == ["base.net → scenario.net", "NET test town",
                          "4 links, 4 nodes → 4 links, 4 nodes"]


def test_a_comparison_of_one_field(shown):
    before = town(volume=[300.0, 100.0, 400.0, 200.0], lanes=[1.0, 1.0, 2.0, 2.0])
    after = before.replace(links={"A": [1, 2, 3, 4], "B": [2, 3, 4, 1],
                                  "volume": [300.0, 150.0, 400.0, 200.0],
                                  "lanes": [2.0, 1.0, 2.0, 2.0]})
    page = shown(korvante.explore(korvante.diff(before, after), "lanes"))
    assert legend(page)[:3] == ["changes of lanes", "changed", "1"]
    assert hover_at(page, point(page, 5, 0)) == "link 1 → 2 (changed)\nlanes: 1 → 2"
    assert hover_at(page, point(page, 10, 2)) == "link 2 → 3 (unchanged)"


# ---- a file's text is shown, never obeyed -------------------------------------------------------

HOSTILE = ["<!--<script>", "</script><b>", "{{DATA}}", "{{SCRIPT}}"]


def test_text_that_looks_like_markup_or_markers_stays_text(shown):
    """A banner, a title, a field name or a value holding markup, HTML comment openings or the
    template's own markers is drawn as text, and the page still draws."""
    name = "<!--<script> {{BLOBS}}"
    network = town(**{name: HOSTILE}).replace(banner="NET <!--<script> {{DATA}} {{STYLE}}")
    for view in (network.explore(name), network.explore(name, title="{{SCRIPT}} <!--")):
        page = shown(view)
        assert page.evaluate("document.title") == view.title
        assert page.evaluate("document.getElementById('title').textContent") == view.title
        shown_legend = legend(page)
        assert shown_legend[0] == name and set(shown_legend[1:9:2]) == set(HOSTILE)
        assert hover_at(page, point(page, 5, 0)) == f"link 1 → 2\n{name}: {HOSTILE[0]}"
