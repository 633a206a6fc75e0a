"""korvante.explore(network, findings=...): what validate finds, on the map, drawn by headless
Chromium offline."""

from __future__ import annotations

import numpy as np
import pytest
from test_explore import GREY, browser, hover_at, legend, point, rgb, shown  # noqa: F401

import korvante

RULE = {"table": "links", "field": "speed", "max": 60}


def town():
    """A one-way ring around a 10 × 4 rectangle, an unused node in its middle, and a fast spur
    out of corner 3 into node 6, which has no way out."""
    return korvante.Network(
        {"N": [1, 2, 3, 4, 5, 6], "x": [0.0, 10.0, 10.0, 0.0, 5.0, 14.0],
         "y": [0.0, 0.0, 4.0, 4.0, 2.0, 2.0]},
        {"A": [1, 2, 3, 4, 3], "B": [2, 3, 4, 1, 6], "speed": [50.0, 50.0, 50.0, 50.0, 100.0]},
        banner="NET test town")


def findings(network):
    pytest.importorskip("scipy")
    return korvante.validate(network, rules=RULE)


def test_each_code_in_its_colour_with_a_legend_and_a_hover(shown):  # noqa: F811
    network = town()
    page = shown(korvante.explore(network, findings=findings(network)))
    pixels = page.screenshot()
    # The spur is cut off and too fast: the first code's colour. The nodes are marked.
    colours = {(5, 0): GREY, (0, 2): GREY, (12, 3): "#d62728", (5, 2): "#8c564b",
               (14, 2): "#ff7f0e"}
    for (x, y), colour in colours.items():
        assert rgb(colour) in pixels_near(pixels, point(page, x, y)), (x, y, colour)
    assert legend(page) == ["findings", "disconnected", "1", "no-way-out", "1", "unused-node",
                            "1", "rule", "1", "no finding", "4"]
    assert hover_at(page, point(page, 12, 3)) == \
        "link 3 → 6\nfindings: disconnected, rule\nspeed: 100"
    assert hover_at(page, point(page, 14, 2)) == "node 6\nfindings: no-way-out\nx: 14\ny: 2"
    assert hover_at(page, point(page, 5, 0)) == "link 1 → 2\nspeed: 50"


NO_WEBGL = ("const made = HTMLCanvasElement.prototype.getContext;"
            "HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {"
            "  return kind === 'webgl' ? null : made.call(this, kind, ...rest); };")


@pytest.mark.parametrize("renderer, before", [("webgl", None), ("canvas", NO_WEBGL)])
def test_marked_nodes_show_and_answer_at_any_zoom(shown, renderer, before):  # noqa: F811
    # Nodes too close together to be drawn at this zoom, but for the one marked.
    count = 2000
    x = np.arange(count, dtype=np.float64)
    network = korvante.Network(
        {"N": np.arange(1, count + 2, dtype=np.int32), "x": np.append(x, 1000.0),
         "y": np.append(np.zeros(count), 50.0)},
        {"A": np.arange(1, count, dtype=np.int32), "B": np.arange(2, count + 1, dtype=np.int32)})
    found = korvante.validate(network, checks=["unused-node"])
    page = shown(korvante.explore(network, findings=found), renderer, before)
    assert rgb("#8c564b") in pixels_near(page.screenshot(), point(page, 1000, 50))
    assert hover_at(page, point(page, 1000, 50)) == \
        "node 2001\nfindings: unused-node\nx: 1000\ny: 50"
    assert hover_at(page, point(page, 500, 0)).startswith("link ")


def pixels_near(pixels, at):
    x, y = at
    return {tuple(int(c) for c in p) for p in pixels[y - 1:y + 2, x - 1:x + 2].reshape(-1, 3)}


def test_the_page_data():
    from korvante._draw.explore.layers import FINDING_COLOURS
    from korvante._analysis.validation import CODES

    # Every code has a colour of its own, none the grey of rows without findings.
    assert list(FINDING_COLOURS) == list(CODES)
    assert len(set(FINDING_COLOURS.values()) | {GREY}) == len(CODES) + 1
    network = town()
    found = korvante.validate(network, checks=["no-way-out", "unused-node", "rule"], rules=RULE)
    page = korvante.explore(network, findings=found, title="checks").html
    assert '"title":"findings"' in page and "<title>checks</title>" in page


@pytest.mark.parametrize("call, error, message", [
    (lambda f: korvante.explore(town(), "speed", findings=f), ValueError,
     "a map of findings takes no comparison, column, cmap, vmin, vmax, categories or "
     "connectors"),
    (lambda f: korvante.explore(korvante.diff(town(), town()), findings=f), ValueError,
     "a map of findings takes no comparison"),
    (lambda f: korvante.explore(town(), findings=f[0]), TypeError,
     "findings must be a list of korvante.Finding (of korvante.validate), not Finding"),
    (lambda f: korvante.explore(town(), findings=[*f, "rule"]), TypeError,
     "findings must hold korvante.Finding only, not str"),
    (lambda f: korvante.explore(town().replace(nodes={"N": [1, 2, 3]}), findings=f),
     ValueError, "the no-way-out finding does not match this network's nodes"),
    (lambda f: korvante.explore(town().replace(nodes={"N": [1, 2, 3, 4, 9, 7]}), findings=f),
     ValueError, "the no-way-out finding does not match this network's nodes: it was found in "
                 "another network"),
])
def test_mistakes_are_named(call, error, message):
    found = korvante.validate(town(), checks=["no-way-out", "unused-node"])
    with pytest.raises(error) as raised:
        call(found)
    assert message in str(raised.value)
