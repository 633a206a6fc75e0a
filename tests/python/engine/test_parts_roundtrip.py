"""Random networks written from parts, read back, snapshotted and written again.

The image must be stable from the second write on, and identical from the first whenever every
value is one the format holds exactly. Values read back equal those written, except where the
format changes them: trailing blanks and NULs of strings, negative zero, the scaled-decimal
tolerance, and the rounding and clamping of lookup-table cells.
"""

import math
import string

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _korvante as k
from netimage import SANITIZED

Core = k._NetworkCore
NAN, INF = math.nan, math.inf

# Values at the edges of every numeric form, of the scaled-decimal tolerance and of float32.
EDGE_NUMBERS = [0.0, -0.0, NAN, -NAN, INF, -INF, 71.0, 72.0, -7.0, -8.0, 2047.0, 524288.0,
                134217727.0, 134217728.0, -134217728.0, 429496729.5, 429496729.6, 0.1, 12.3456,
                6.5535, 0.30000000000000004, 7715.999999999999, 5e-11, 1e-10, 0.00015, -0.1,
                -1.5, 1e15, 5e-324, 1.7976931348623157e308]
numbers = st.one_of(
    st.floats(),  # every float64, NaN (with any payload) and the infinities included
    st.floats(width=32),
    st.integers(-(2**31), 2**31).map(float),
    st.builds(lambda n, places: n / 10**places, st.integers(0, 10**10), st.integers(0, 4)),
    st.sampled_from(EDGE_NUMBERS),
)

TAILS = ["", " ", "   ", "\0", " \0 \0"]
texts = st.builds(
    lambda body, tail: body + tail,
    st.one_of(st.text(max_size=30),
              st.text(alphabet="aé€𝄞 ", min_size=40, max_size=120),
              st.integers(0, 255).map(lambda n: "x" * n)),
    st.sampled_from(TAILS),
).filter(lambda text: len(text.encode()) <= 255)

names = st.text(alphabet=string.ascii_letters + "_é -", min_size=1, max_size=6)

# Edge cells of the lookup tables: rounding halves, the clamps and non-finite values.
EDGE_CELLS = [NAN, INF, -INF, -0.0, -3.0, 0.04, 0.05, 0.15, 0.25, 2.5, 6553.45, 6553.5, 6553.55,
              65534.5, 65535.0, 65535.5, 1e300]

# A column array's memory layout: as it is, reversed in memory, or every other element.
LAYOUTS = [
    lambda a: a,
    lambda a: a[::-1].copy()[::-1],
    lambda a: np.repeat(a, 2)[::2],
]


@st.composite
def table_side(draw, structural, rows):
    """Fields, the columns passed for them, and the values each column holds."""
    fields, columns, values = [], [], []
    chosen = draw(st.lists(st.tuples(names.filter(lambda n: n not in structural), st.booleans()),
                           max_size=3, unique_by=lambda field: field[0]))
    for name, is_string in chosen:
        if is_string:
            column = draw(st.lists(texts, min_size=rows, max_size=rows))
            widest = max((len(text.encode()) for text in column), default=0)
            declared = draw(st.none() | st.integers(max(widest, 1), 255))
            fields.append((name, "string") if declared is None else (name, "string", declared))
            columns.append(tuple(column) if draw(st.booleans()) else column)
        else:
            column = draw(st.lists(numbers, min_size=rows, max_size=rows))
            fields.append((name, "numeric"))
            columns.append(draw(st.sampled_from(LAYOUTS))(np.array(column, dtype=np.float64)))
        values.append(column)
    return fields, columns, values


@st.composite
def lookup_tables(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    table = np.round(rng.uniform(-100.0, 70000.0, 891), int(rng.integers(0, 3)))
    for cell, value in draw(st.lists(st.tuples(st.integers(0, 890), st.sampled_from(EDGE_CELLS)),
                                     max_size=12)):
        table[cell] = value
    return table.reshape(9, 99)


id_lists = lambda rows: st.lists(st.integers(1, 2**31 - 1), min_size=rows, max_size=rows)


@st.composite
def networks(draw):
    node_rows, link_rows = draw(st.integers(0, 5)), draw(st.integers(0, 5))
    node_fields, node_columns, node_values = draw(table_side(("N",), node_rows))
    link_fields, link_columns, link_values = draw(table_side(("A", "B"), link_rows))
    layout = draw(st.sampled_from(LAYOUTS))
    parts = dict(
        node_ids=layout(np.array(draw(id_lists(node_rows)), dtype=np.int32)),
        node_fields=node_fields, node_columns=node_columns,
        link_a=layout(np.array(draw(id_lists(link_rows)), dtype=np.int32)),
        link_b=np.array(draw(id_lists(link_rows)), dtype=np.int32),
        link_fields=link_fields, link_columns=link_columns,
        speed_table=draw(lookup_tables()), capacity_table=draw(lookup_tables()),
        banner=draw(st.none() | st.text(
            st.characters(blacklist_categories=("Cs", "Cc", "Zs", "Zl", "Zp")),
            max_size=20).map(lambda text: "NET" + text)),
        # Texts UTF-8 can hold: a lone surrogate is refused before any assembly.
        run_id=draw(st.none() | st.text(st.characters(blacklist_characters="\0",
                                                      blacklist_categories=("Cs",)), max_size=20)
                    .filter(lambda text: not text.startswith("ID="))),
        zones=draw(st.none() | st.integers(0, 2**32 - 1)),
        left_drive=draw(st.booleans()),
    )
    return parts, node_values, link_values


def stored_cell(value, scale):
    """A lookup-table cell as it reads back: scaled, rounded half away from zero, clamped."""
    scaled = value * scale
    if math.isnan(scaled) or scaled <= 0:
        raw = 0
    elif scaled >= 65535:
        raw = 65535
    else:
        raw = math.floor(scaled) + (1 if scaled - math.floor(scaled) >= 0.5 else 0)
    return raw / scale


def same_bits(a, b):
    return np.array(a).tobytes() == np.array(b).tobytes()


def number_read_back(written, back):
    """Whether a number read back is the one written, as the format may change it; and whether
    it is exactly the one written."""
    if math.isnan(written):
        return math.isnan(back), same_bits(written, back)
    if back == written:  # negative zero reads back as positive zero, encoded the same
        return True, True
    moved = written > 0 and math.isclose(back, written, rel_tol=1e-15, abs_tol=1e-9)
    return moved, False


def check_side(fields, columns, written_fields, written_values):
    """Compares one table of a snapshot with what was written; returns whether it was exact."""
    exact = True
    assert [(f.name, f.field_type) for f in fields] == [f[:2] for f in written_fields]
    for field, column, written_field, written in zip(fields, columns, written_fields,
                                                     written_values):
        if field.field_type == "numeric":
            assert column.dtype == np.float64 and column.shape == (len(written),)
            for value, back in zip(written, column.tolist()):
                matches, identical = number_read_back(value, back)
                assert matches, (field.name, value, back)
                exact &= identical
        else:
            widest = max((len(text.encode()) for text in written), default=0)
            declared = written_field[2] if len(written_field) == 3 else max(widest, 1)
            assert field.max_size == declared
            assert column == [text.rstrip(" \0") for text in written]
            exact &= column == list(written)
    return exact


def write_back(snapshot):
    return Core.to_bytes_from_parts(
        snapshot.node_ids(), snapshot.node_fields(), snapshot.node_columns(), snapshot.link_a(),
        snapshot.link_b(), snapshot.link_fields(), snapshot.link_columns(),
        snapshot.speed_table(), snapshot.capacity_table(), snapshot.banner, snapshot.run_id,
        snapshot.zones, snapshot.left_drive)


@settings(max_examples=15 if SANITIZED else 60, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(networks())
def test_parts_round_trip(network):
    parts, node_values, link_values = network
    first = Core.to_bytes_from_parts(**parts)
    snap = Core.from_bytes(first).take_snapshot()

    default_banner, default_run_id = "NET PGM=KORVANTE VER=0.2.1", "KORVANTE"
    assert snap.banner == (parts["banner"] or default_banner)
    assert snap.run_id == (default_run_id if parts["run_id"] is None else parts["run_id"])
    assert (snap.zones, snap.left_drive) == (parts["zones"] or 0, parts["left_drive"])
    assert snap.node_ids().tolist() == parts["node_ids"].tolist()
    assert snap.link_a().tolist() == parts["link_a"].tolist()
    assert snap.link_b().tolist() == parts["link_b"].tolist()
    for table, scale in [("speed_table", 10), ("capacity_table", 1)]:
        expected = [stored_cell(value, scale) for value in parts[table].ravel().tolist()]
        assert getattr(snap, table)().ravel().tolist() == expected
    exact = check_side(snap.node_fields(), snap.node_columns(), parts["node_fields"], node_values)
    exact &= check_side(snap.link_fields(), snap.link_columns(), parts["link_fields"],
                        link_values)

    second = write_back(snap)
    event("values held exactly" if exact else "values changed by the format")
    if exact:
        assert second == first
    assert write_back(Core.from_bytes(second).take_snapshot()) == second
