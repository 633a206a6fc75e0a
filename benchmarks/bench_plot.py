"""korvante.plot to a PNG file by each of its ways, beside datashader when it is installed."""

from __future__ import annotations

import io
import time

from package import Context, alternate, ms

# The figure: 8 × 8 inches at 125 dpi, 1,000 × 1,000 pixels.
SIZE, DPI = (8, 8), 125


def run(context: Context) -> list[str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import korvante

    network = korvante.read_network(context.file)

    def picture(column: str | None, method: str):
        def run():
            figure, ax = plt.subplots(figsize=SIZE, dpi=DPI)
            korvante.plot(network, column, method=method, ax=ax)
            figure.savefig(io.BytesIO(), format="png")
            plt.close("all")
        return run

    cases = {
        "plot(method='image'), numeric field": picture("capacity", "image"),
        "plot(method='image'), string field": picture("name", "image"),
        "plot(method='image'), one colour": picture(None, "image"),
        "plot(method='lines'), numeric field": picture("capacity", "lines"),
    }
    first_call = None
    try:
        datashader = datashader_picture(network, plt)
    except ImportError:
        pass
    else:
        start = time.perf_counter()
        datashader()
        first_call = time.perf_counter() - start
        cases["datashader line aggregate + shade, numeric field (warm)"] = datashader
    times = alternate(context, cases)
    lines = [
        f"### plot to PNG ({context.links:,} links, 1,000 × 1,000 px figure; medians)",
        "",
        "| way | median ms |",
        "|---|---:|",
    ]
    lines += [f"| {name} | {ms(t)} |" for name, t in times.items()]
    if first_call is not None:
        lines.append(f"| datashader, first call in the process (compiling) | {ms(first_call)} |")
    else:
        lines.append("| datashader | not installed |")
    image = times["plot(method='image'), numeric field"]
    lines += ["", "| target | figure | verdict |", "|---|---:|---|",
              f"| 1 M links to PNG under 15 s (image, numeric field) | {image:,.2f} s | "
              f"{'met' if image < 15 else 'NOT met'} |"]
    return lines


def datashader_picture(network, plt):
    """The same picture through datashader, for comparison: the segments as korvante places
    them, aggregated by the greatest value per pixel, shaded and shown with imshow."""
    import datashader as ds
    import datashader.transfer_functions as tf
    import matplotlib
    import pandas as pd

    from korvante._network.segments import link_segments

    def run():
        segments = link_segments(network, None, None, consequence="", stacklevel=1)
        frame = pd.DataFrame({"x0": segments.x0, "y0": segments.y0, "x1": segments.x1,
                              "y1": segments.y1, "value": network.links["capacity"]})
        figure, ax = plt.subplots(figsize=SIZE, dpi=DPI)
        box = ax.get_window_extent()
        canvas = ds.Canvas(plot_width=int(box.width), plot_height=int(box.height))
        total = canvas.line(frame, x=["x0", "x1"], y=["y0", "y1"], axis=1,
                            agg=ds.max("value"))
        shaded = tf.shade(total, cmap=matplotlib.colormaps["viridis"], how="linear")
        ax.imshow(shaded.to_pil(), origin="upper", extent=(
            segments.node_x.min(), segments.node_x.max(), segments.node_y.min(),
            segments.node_y.max()))
        figure.savefig(io.BytesIO(), format="png")
        plt.close("all")

    return run
