"""korvante.explore: writing the map page, its size, and its first frame in headless Chromium.

The first frame is timed from the navigation to the page's mark that it has drawn
(data-rendered), in Chromium with software WebGL (SwiftShader), offline, as the tests run it.
"""

from __future__ import annotations

import sys
import tempfile
import time
from pathlib import Path

from package import ROOT, Context, alternate, ms

sys.path.insert(0, str(ROOT / "tests" / "python"))
SYDNEY = ROOT.parent / "shared" / "data" / "networks" / "Sydney"
WINDOW = (1200, 900)
# (write seconds, megabytes, first frame seconds) a page must stay under, by case.
TARGETS = {"city": (2.0, 25.0, 30.0), "Sydney": (0.2, None, 5.0)}


def networks(context: Context) -> dict:
    import korvante

    found = {"city": (korvante.read_network(context.file), f"{context.links:,}-link city")}
    if SYDNEY.is_dir():
        import dataclasses

        import _korvante
        import network_sources

        parts = network_sources.from_csv_folder(SYDNEY)
        image = _korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts))
        found["Sydney"] = (korvante.read_network(image), "Sydney (75,379 links)")
    return found


def first_frame(browser, path: Path, runs: int) -> float:
    """The median seconds from navigation to the page's drawn mark."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        page = browser.open(path, *WINDOW, timeout=300)
        times.append(time.perf_counter() - start)
        page.close()
    return sorted(times)[len(times) // 2]


def run(context: Context) -> list[str]:
    from browser import Browser, chromium

    lines = [f"### explore: the map page (colour by capacity; medians; first frame in headless "
             f"Chromium {WINDOW[0]} × {WINDOW[1]}, software WebGL)", "",
             "| network | write ms | page MB | first frame s |", "|---|---:|---:|---:|"]
    verdicts = []
    folder = Path(tempfile.mkdtemp(prefix="korvante-bench-explore-"))
    browser = Browser() if chromium() else None
    try:
        for key, (network, label) in networks(context).items():
            path = folder / f"{key}.html"

            def write(network=network, path=path):
                network.explore("capacity").save(path)

            written = alternate(context, {key: write})[key]
            size = path.stat().st_size / 1e6
            frame = first_frame(browser, path, 1 if context.quick else 3) if browser else None
            shown = f"{frame:,.1f}" if frame is not None else "no chromium"
            lines.append(f"| {label} | {ms(written)} | {size:,.1f} | {shown} |")
            write_limit, size_limit, frame_limit = TARGETS[key]
            verdicts.append((f"{label}: write under {write_limit} s", f"{written:,.2f} s",
                             written < write_limit))
            if size_limit is not None:
                verdicts.append((f"{label}: page under {size_limit:g} MB", f"{size:,.1f} MB",
                                 size < size_limit))
            if frame is not None:
                verdicts.append((f"{label}: first frame under {frame_limit:g} s",
                                 f"{frame:,.1f} s", frame < frame_limit))
    finally:
        if browser is not None:
            browser.close()
        for file in folder.iterdir():
            file.unlink()
        folder.rmdir()
    lines += ["", "| target | figure | verdict |", "|---|---:|---|"]
    lines += [f"| {name} | {figure} | {'met' if ok else 'NOT met'} |"
              for name, figure, ok in verdicts]
    return lines
