"""Generated tables of every shape go through the file and every consumer unchanged."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _korvante
import korvante

IDS = st.integers(1, 2**31 - 1)
NUMBERS = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64),
                    st.integers(-(2**53), 2**53))
# Values as the file keeps them: no trailing blanks or NULs, which a read drops.
TEXTS = st.text(st.characters(blacklist_categories=["Cs"]), max_size=40).map(
    lambda t: t.rstrip(" \0")).filter(lambda t: len(t.encode()) <= 255)
NAMES = st.text("abcdefghijklmnopqrstuvwxyz_0123456789 ", min_size=1, max_size=8)


@st.composite
def tables(draw, structural):
    rows = draw(st.integers(0, 12))
    names = draw(st.lists(NAMES.filter(lambda n: n not in structural), max_size=4, unique=True))
    data = {name: draw(st.lists(IDS, min_size=rows, max_size=rows)) for name in structural}
    for name in names:
        values = NUMBERS if draw(st.booleans()) else TEXTS
        data[name] = draw(st.lists(values, min_size=rows, max_size=rows))
    return data


def close_values(expected, actual):
    """The values as given, within the writer's tolerance for decimals (1e-9 at the scale it
    picks; positive values below 1e-10 become 0)."""
    for e, a in zip(expected, actual):
        if isinstance(e, str):
            assert e == a
        elif math.isnan(e):
            assert math.isnan(a)
        else:
            assert math.isclose(float(e), a, rel_tol=1e-9, abs_tol=1e-9), (e, a)


def round_trip(nodes, links, left_drive, zones):
    """The network of the generated tables, read back from its file."""
    network = korvante.Network(nodes, links, zones=zones, left_drive=left_drive)
    return korvante.read_network(network.to_bytes())


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(nodes=tables(["N"]), links=tables(["A", "B"]), left_drive=st.booleans(),
       zones=st.integers(0, 2**32 - 1))
def test_generated_networks_round_trip(nodes, links, left_drive, zones):
    network = korvante.Network(nodes, links, zones=zones, left_drive=left_drive)
    data = network.to_bytes()
    back = korvante.read_network(data)
    engine = _korvante._NetworkCore.from_bytes(data)
    # Written again, a network read from a file gives what the engine writes for it (not always
    # the file itself: a decimal within the writer's tolerance is stored rounded).
    assert back.to_bytes() == engine.to_bytes()
    for table, source, side in ((back.nodes, nodes, "node"), (back.links, links, "link")):
        for field in table.fields:
            read = getattr(engine, f"{side}_{field.type}_column")(field.name)
            assert np.array_equal(table[field.name], np.asarray(read, dtype=table[field.name].dtype),
                                  equal_nan=field.type == "numeric")
        for name, values in source.items():
            close_values(values, table[name].tolist())


# The library each conversion needs; a missing one skips its test before Hypothesis starts, so
# that an environment without it still runs every other test in full.
CONSUMERS = {"to_arrow": "pyarrow", "to_polars": "polars", "to_pandas": "pandas"}


@pytest.fixture(scope="module", params=list(CONSUMERS))
def convert(request):
    pytest.importorskip(CONSUMERS[request.param])
    return request.param


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(nodes=tables(["N"]), links=tables(["A", "B"]), left_drive=st.booleans(),
       zones=st.integers(0, 2**32 - 1))
def test_generated_networks_through_each_library(convert, nodes, links, left_drive, zones):
    back = round_trip(nodes, links, left_drive, zones)
    again = korvante.Network(getattr(back.nodes, convert)(), getattr(back.links, convert)(),
                             zones=zones, left_drive=left_drive,
                             node_fields=back.nodes.fields, link_fields=back.links.fields)
    assert again.to_bytes() == back.to_bytes()


@settings(max_examples=40, deadline=None)
@given(st.lists(TEXTS, max_size=30), st.data())
def test_string_columns_slice_and_take(values, data):
    table = korvante.Network({"N": list(range(1, len(values) + 1)), "s": values},
                             {"A": [], "B": []}).nodes
    rows = data.draw(st.lists(st.integers(0, max(len(values) - 1, 0)), max_size=20)
                     if values else st.just([]))
    assert table.take(rows)["s"].tolist() == [values[r] for r in rows]
    start = data.draw(st.integers(0, len(values)))
    assert table.slice(start)["s"].tolist() == values[start:]
    assert np.array_equal(table.slice(start)["N"], np.arange(start + 1, len(values) + 1))


@settings(max_examples=40, deadline=None)
@given(st.lists(TEXTS, max_size=30), st.data())
def test_string_slices_through_arrow(pyarrow, values, data):
    table = korvante.Network({"N": list(range(1, len(values) + 1)), "s": values},
                             {"A": [], "B": []}).nodes
    start = data.draw(st.integers(0, len(values)))
    assert pyarrow.table(table.slice(start)).column("s").to_pylist() == values[start:]


@settings(max_examples=40, deadline=None)
@given(st.lists(TEXTS, max_size=30), st.data())
def test_string_slices_and_takes_through_polars(polars, values, data):
    # polars gets string views over the table's bytes: values of up to 12 bytes are held in
    # the view itself, longer ones point into the bytes, which a slice or a take shifts.
    table = korvante.Network({"N": list(range(1, len(values) + 1)), "s": values},
                             {"A": [], "B": []}).nodes
    start = data.draw(st.integers(0, len(values)))
    assert table.slice(start).to_polars()["s"].to_list() == values[start:]
    rows = data.draw(st.lists(st.integers(0, max(len(values) - 1, 0)), max_size=20)
                     if values else st.just([]))
    assert table.take(rows).to_polars()["s"].to_list() == [values[r] for r in rows]


@pytest.fixture(scope="module")
def pyarrow():
    return pytest.importorskip("pyarrow")


@pytest.fixture(scope="module")
def polars():
    return pytest.importorskip("polars")
