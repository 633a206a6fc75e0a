"""korvante.diff: scenario pairs with known differences, matched keys, tolerances, schemas."""

from __future__ import annotations

import math

import numpy as np
import pytest

import korvante
from korvante import Field

NAME = Field("name", "string", 24)


def network(nodes, links, **options):
    return korvante.Network(nodes, links, **options)


def changes(table):
    """The long-form changes of a TableDiff table as a set of tuples (NaN as the string 'nan')."""
    columns = table.to_numpy()
    keys = [c for c in ("N", "A", "B") if c in columns]
    rows = zip(*(columns[c].tolist() for c in [*keys, "field", "old", "new"]))
    return {tuple("nan" if isinstance(v, float) and math.isnan(v) else v for v in row)
            for row in rows}


def keys(table):
    columns = table.to_numpy()
    names = [c for c in ("N", "A", "B") if c in columns]
    return sorted(zip(*(columns[c].tolist() for c in names)))


# ---- a small pair with one difference of every kind ---------------------------------------------

@pytest.fixture
def pair():
    speed = np.full((9, 99), 50.0)
    a = network(
        {"N": [1, 2, 3, 4], "x": np.array([0.0, 1.0, np.nan, 3.0]), "kind": ["a", "b", "c", "d"]},
        {"A": [1, 2, 3, 3, 4], "B": [2, 3, 4, 4, 1], "cap": np.array([10.0, 20, 30, 40, 50]),
         "street": ["Oak", "Elm", "Mill", "Mill", "Lake"], "old_only": np.zeros(5)},
        speed=speed, run_id="BASE", link_fields=[Field("street", "string", 10)],
    )
    changed_speed = speed.copy()
    changed_speed[2, 7] = 60.0
    b = network(
        {"N": [1, 2, 3, 5], "x": np.array([0.0, 1.5, np.nan, 3.0]), "kind": ["a", "b", "cc", "d"]},
        {"A": [1, 2, 3, 4, 3], "B": [2, 3, 4, 1, 4], "cap": np.array([10.0, 20, 35, 50, 40]),
         "street": ["Oak", "Elk", "Mill", "Lake", "Mill"], "lanes": np.ones(5)},
        speed=changed_speed, run_id="SCENARIO", link_fields=[Field("street", "string", 12)],
    )
    return a, b


def test_every_kind_of_difference_is_reported_exactly(pair):
    a, b = pair
    found = korvante.diff(a, b)
    assert found
    assert found.header.to_numpy()["name"].tolist() == ["run_id"]
    assert found.header["old"].tolist() == ["BASE"] and found.header["new"].tolist() == ["SCENARIO"]
    lookups = found.lookups.to_numpy()
    assert {k: v.tolist() for k, v in lookups.items()} == {
        "table": ["speed"], "row": [2], "column": [7], "old": [50.0], "new": [60.0]}
    assert list(zip(*(found.schema[c].tolist() for c in found.schema.column_names))) == [
        ("nodes", "kind", "max_size", "string[1]", "string[2]"),
        ("links", "street", "max_size", "string[10]", "string[12]"),
        ("links", "old_only", "removed", "numeric", ""),
        ("links", "lanes", "added", "", "numeric"),
    ]
    nodes, links = found.nodes, found.links
    assert keys(nodes.added) == [(5,)] and keys(nodes.removed) == [(4,)]
    assert nodes.added_rows.tolist() == [3] and nodes.removed_rows.tolist() == [3]
    with pytest.raises(ValueError):
        nodes.added_rows[0] = 0
    assert changes(nodes.numeric_changes) == {(2, "x", 1.0, 1.5)}
    assert changes(nodes.string_changes) == {(3, "kind", "c", "cc")}
    # The repeated (3, 4) pairs by order of appearance: the first with the first, and so on.
    assert changes(links.numeric_changes) == {(3, 4, "cap", 30.0, 35.0)}
    assert changes(links.string_changes) == {(2, 3, "street", "Elm", "Elk")}
    assert len(links.added) == len(links.removed) == 0
    assert links.duplicates.to_numpy()["count_a"].tolist() == [2]
    assert keys(links.duplicates) == [(3, 4)]
    assert links.changed_rows == 2 and nodes.changed_rows == 2


def test_summary_counts_each_category(pair):
    assert korvante.diff(*pair).summary() == "\n".join([
        "differences found",
        "  header: run_id 'BASE' → 'SCENARIO'",
        "  lookup tables: 1 cell (speed 1)",
        "  schema: nodes 1 max_size; links 1 added, 1 removed, 1 max_size",
        "  nodes: 1 added, 1 removed, 2 changed (2 values)",
        "  links: 0 added, 0 removed, 2 changed (2 values); 1 key repeated",
    ])
    a = pair[0]
    assert repr(korvante.diff(a, a)) == "\n".join([
        "korvante.NetworkDiff: no differences",
        "  header: same",
        "  lookup tables: same",
        "  schema: same",
        "  nodes: same",
        "  links: same; 1 key repeated",
    ])


def test_positions_point_at_the_compared_values(pair):
    a, b = pair
    found = korvante.diff(a, b).links
    for changed in (found.numeric_changes, found.string_changes):
        for row_a, row_b, field, old, new in zip(changed["row_a"], changed["row_b"],
                                                 changed["field"], changed["old"], changed["new"]):
            assert a.links[field][row_a] == old and b.links[field][row_b] == new
            assert (a.links["A"][row_a], a.links["B"][row_a]) == (b.links["A"][row_b],
                                                                   b.links["B"][row_b])


def test_tables_convert_like_any_other(pair):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    found = korvante.diff(*pair)
    frame = found.links.numeric_changes.to_pandas()
    assert list(frame.columns) == ["A", "B", "field", "old", "new", "row_a", "row_b"]
    assert frame["old"].dtype == np.float64 and frame["row_a"].dtype == np.int64
    assert pd.api.types.is_string_dtype(found.links.string_changes.to_pandas()["new"])
    assert pl.DataFrame(found.nodes.string_changes)["new"].to_list() == ["cc"]
    assert found.lookups.to_polars()["column"].to_list() == [7]
    assert found.nodes.added.to_polars()["N"].to_list() == [5]


def test_each_header_value_is_compared():
    nodes, links = {"N": [1, 2]}, {"A": [1], "B": [2]}
    a = network(nodes, links)
    b = network(nodes, links, banner="NET OTHER", run_id="X", zones=2, left_drive=True)
    header = korvante.diff(a, b).header
    assert list(zip(header["name"], header["old"], header["new"])) == [
        ("banner", "NET PGM=KORVANTE VER=0.2.1", "NET OTHER"),
        ("run_id", "KORVANTE", "X"),
        ("zones", "0", "2"),
        ("left_drive", "False", "True"),
    ]


# ---- generated scenario pairs -------------------------------------------------------------------

def generated(rng, node_count=300, link_count=1500):
    """A random network: unique link keys, a few NaN values, street names of a few lengths."""
    nodes = {"N": rng.permutation(np.arange(1, 4 * node_count, 4))[:node_count].astype(np.int32),
             "x": rng.random(node_count), "y": rng.random(node_count)}
    pairs = rng.choice(node_count * node_count, link_count, replace=False)
    links = {"A": nodes["N"][pairs // node_count], "B": nodes["N"][pairs % node_count],
             "cap": rng.integers(1, 5, link_count) * 600.0,
             "time": np.where(rng.random(link_count) < 0.05, np.nan, rng.random(link_count)),
             "name": rng.choice(np.array(["", "Oak St", "Elm Ave", "Bridge Road", "Æbeløvej"],
                                         dtype=object), link_count)}
    return nodes, links


def perturbed(rng, links, shuffle):
    """A changed copy of the links and the changes made: removed and added keys, and the new
    value of some cells (NaN to a number, a number to NaN, a number to another, a name to
    another)."""
    count = len(links["A"])
    removed = rng.random(count) < 0.05
    out = {name: np.array(column, copy=True) for name, column in links.items()}
    expected = set()
    for field in ("cap", "time", "name"):
        picked = np.flatnonzero(~removed & (rng.random(count) < 0.04))
        for row in picked.tolist():
            old = out[field][row]
            if field == "name":
                new = old + "x" if len(old) % 2 else "Q" * len(old.encode()) if old else "New"
            elif field == "time" and not math.isnan(old) and row % 3 == 0:
                new = np.nan
            else:
                new = (1.0 if math.isnan(old) else old) + 1.5
            out[field][row] = new
            expected.add((int(out["A"][row]), int(out["B"][row]), field,
                          "nan" if isinstance(old, float) and math.isnan(old) else old,
                          "nan" if isinstance(new, float) and math.isnan(new) else new))
    kept = {name: column[~removed] for name, column in out.items()}
    extra = 40
    added = {"A": np.arange(10**6, 10**6 + extra, dtype=np.int32),
             "B": np.full(extra, 7, dtype=np.int32), "cap": np.full(extra, 900.0),
             "time": np.full(extra, 0.5), "name": np.full(extra, "Spur", dtype=object)}
    new_links = {name: np.concatenate([kept[name], added[name]]) for name in kept}
    if shuffle:
        order = rng.permutation(len(new_links["A"]))
        new_links = {name: column[order] for name, column in new_links.items()}
    removed_keys = sorted(zip(links["A"][removed].tolist(), links["B"][removed].tolist()))
    added_keys = sorted(zip(added["A"].tolist(), added["B"].tolist()))
    return new_links, removed_keys, added_keys, expected


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shuffle", [False, True], ids=["same order", "shuffled"])
def test_generated_pairs_give_exactly_the_changes_made(seed, shuffle):
    rng = np.random.default_rng(seed)
    nodes, links = generated(rng)
    new_links, removed, added, expected = perturbed(rng, links, shuffle)
    a = network(nodes, links, link_fields=[NAME])
    b = network(nodes, new_links, link_fields=[NAME])
    found = korvante.diff(a, b)
    assert keys(found.links.removed) == removed
    assert keys(found.links.added) == added
    assert changes(found.links.numeric_changes) | changes(found.links.string_changes) == expected
    assert len(found.links.numeric_changes) + len(found.links.string_changes) == len(expected)
    assert found.links.changed_rows == len({(k[0], k[1]) for k in expected})
    assert not found.nodes and not len(found.schema) and not len(found.links.duplicates)
    # Changes come in a's row order, then field order.
    rows = found.links.numeric_changes["row_a"]
    assert np.all(np.diff(rows) >= 0)


def test_row_and_field_order_are_not_differences():
    rng = np.random.default_rng(5)
    nodes, links = generated(rng)
    order = rng.permutation(len(links["A"]))
    reordered = {name: links[name][order] for name in ["B", "A", "name", "time", "cap"]}
    a = network(nodes, links, link_fields=[NAME])
    b = network({k: nodes[k][::-1] for k in nodes}, reordered, link_fields=[NAME])
    assert not korvante.diff(a, b)


def test_sources_are_read_like_networks(tmp_path, pair):
    a, b = pair
    a.write(tmp_path / "a.net")
    from_sources = korvante.diff(tmp_path / "a.net", b.to_bytes())
    in_memory = korvante.diff(a, b)
    assert from_sources.summary() == in_memory.summary()
    assert from_sources.links.numeric_changes.equals(in_memory.links.numeric_changes)
    assert not korvante.diff(str(tmp_path / "a.net"), memoryview(a.to_bytes()))


# ---- values: NaN, infinities and tolerances -----------------------------------------------------

INF = math.inf


@pytest.mark.parametrize(
    ("old", "new", "atol", "rtol", "differs"),
    [
        (np.nan, np.nan, 0.0, 0.0, False),
        (np.nan, 1.0, 0.0, 0.0, True),
        (1.0, np.nan, 10.0, 1.0, True),
        (INF, INF, 0.0, 0.0, False),
        (-INF, INF, 1e300, 0.0, True),
        (INF, 1e308, 1e300, 1.0, True),
        # An infinity equals only the same infinity, whatever the tolerance.
        (5.0, INF, 0.0, 0.01, True),
        (-INF, INF, 0.0, 0.01, True),
        (INF, -INF, 1.0, 0.5, True),
        (-INF, -INF, 1.0, 0.5, False),
        (-0.0, 0.0, 0.0, 0.0, False),
        (1.0, 1.0 + 1e-12, 0.0, 0.0, True),
        (1.0, 1.05, 0.1, 0.0, False),
        (1.0, 1.2, 0.1, 0.0, True),
        # The relative tolerance scales with the new value, as numpy.isclose has it.
        (110.0, 100.0, 0.0, 0.1, False),
        (100.0, 110.0, 0.0, 0.1, False),
        (111.0, 100.0, 0.0, 0.1, True),
        (100.0, 111.0, 0.0, 0.1, False),
        (100.0, 112.0, 0.5, 0.1, True),
        (1e308, -1e308, 1.0, 0.0, True),
    ],
)
def test_numeric_equality(old, new, atol, rtol, differs):
    nodes = {"N": [1]}
    a = network(nodes, {"A": [1], "B": [1], "v": np.array([old])})
    b = network(nodes, {"A": [1], "B": [1], "v": np.array([new])})
    found = korvante.diff(a, b, atol=atol, rtol=rtol)
    assert bool(found) is differs
    assert len(found.links.numeric_changes) == int(differs)
    with np.errstate(over="ignore"):  # NumPy 1 warns of the overflow of 1e308 - -1e308
        assert bool(np.isclose(old, new, atol=atol, rtol=rtol, equal_nan=True)) is not differs


def test_tolerances_apply_to_lookup_cells_and_show_in_the_summary():
    nodes, links = {"N": [1]}, {"A": [1], "B": [1]}
    speed = np.full((9, 99), 50.0)
    close, far = speed.copy(), speed.copy()
    close[0, 0], far[0, 0] = 50.25, 52.0
    base = network(nodes, links, speed=speed)
    assert not korvante.diff(base, network(nodes, links, speed=close), atol=0.5)
    found = korvante.diff(base, network(nodes, links, speed=far), atol=0.5, rtol=0.01)
    assert found.lookups["new"].tolist() == [52.0]
    assert found.summary().splitlines()[0] == (
        "differences found (atol=0.5, rtol=0.01)")


# ---- repeated keys ------------------------------------------------------------------------------

@pytest.mark.parametrize("high", [20, 2**31 - 1], ids=["small ids", "ids spanning int32"])
def test_repeated_keys_are_matched_by_order_of_appearance(high):
    nodes = {"N": [1, high]}
    a = network(nodes, {"A": [high, 1, high, high, 1], "B": [1, high, 1, 1, 1],
                        "v": np.array([1.0, 2, 3, 4, 5]), "s": ["p", "q", "r", "s", "t"]})
    b = network(nodes, {"A": [1, high, high, 1, 1], "B": [1, 1, 1, 1, high],
                        "v": np.array([5.0, 1, 30, 6, 2]), "s": ["t", "p", "r", "u", "q"]})
    found = korvante.diff(a, b).links
    # (high, 1): three in a, two in b: the third of a is removed, the second changed.
    assert found.removed_rows.tolist() == [3]
    assert changes(found.numeric_changes) == {(high, 1, "v", 3.0, 30.0)}
    # (1, 1): one in a, two in b: b's second is added.
    assert found.added_rows.tolist() == [3]
    assert keys(found.added) == [(1, 1)] and found.added["s"].tolist() == ["u"]
    assert changes(found.string_changes) == set()
    duplicates = found.duplicates.to_numpy()
    assert sorted(zip(duplicates["A"].tolist(), duplicates["B"].tolist(),
                      duplicates["count_a"].tolist(), duplicates["count_b"].tolist())) == [
        (1, 1, 1, 2), (high, 1, 3, 2)]


def test_a_key_repeated_more_often_in_b_than_in_a_is_added():
    # The largest key: its surplus rows in b lie past the end of a's rows, and pair with none.
    nodes = {"N": [1, 2]}
    a = network(nodes, {"A": [1, 1], "B": [2, 2], "v": np.array([1.0, 2.0])})
    b = network(nodes, {"A": [1, 1, 1], "B": [2, 2, 2], "v": np.array([1.0, 2.0, 3.0])})
    found = korvante.diff(a, b).links
    assert found.added_rows.tolist() == [2] and found.changed_rows == 0
    assert len(found.numeric_changes) == 0 and len(found.removed) == 0
    assert korvante.merge(a, b).links["v"].tolist() == [1.0, 2.0, 3.0]


def test_repeated_node_numbers_are_matched_and_reported():
    a = network({"N": [7, 7, 8], "x": np.array([1.0, 2.0, 3.0])}, {"A": [7], "B": [8]})
    b = network({"N": [8, 7, 7], "x": np.array([3.0, 1.0, 2.5])}, {"A": [7], "B": [8]})
    found = korvante.diff(a, b).nodes
    assert changes(found.numeric_changes) == {(7, "x", 2.0, 2.5)}
    assert found.numeric_changes["row_a"].tolist() == [1]
    assert found.numeric_changes["row_b"].tolist() == [2]
    assert found.duplicates["N"].tolist() == [7] and found.duplicates["count_b"].tolist() == [2]


# ---- strings ------------------------------------------------------------------------------------

STRINGS = [
    ("", "", False),
    ("", "a", True),
    ("a", "", True),
    ("Main Street", "Main Street", False),
    ("Main Street", "Main Streez", True),
    ("Main Street", "main Street", True),
    ("ab", "abc", True),
    ("Æbeløvej", "Æbeløvej", False),
    ("Æbeløvej", "Æbelövej", True),
    ("x" * 255, "x" * 254 + "y", True),
]


@pytest.mark.parametrize("chunk", [1 << 24, 8], ids=["one chunk", "chunks of 8 bytes"])
def test_string_values_are_compared_byte_for_byte(chunk, monkeypatch):
    monkeypatch.setattr("korvante._analysis.diff.CHUNK_BYTES", chunk)
    count = len(STRINGS)
    ids = np.arange(1, count + 1, dtype=np.int32)
    fields = [Field("s", "string", 255)]
    old = [o for o, _, _ in STRINGS]
    new = [n for _, n, _ in STRINGS]
    a = network({"N": ids}, {"A": ids, "B": ids, "s": old}, link_fields=fields)
    # b's rows in reverse order, so that the pairs are gathered from all over both columns
    b = network({"N": ids}, {"A": ids[::-1], "B": ids[::-1], "s": new[::-1]}, link_fields=fields)
    found = korvante.diff(a, b).links.string_changes
    expected = {(i + 1, i + 1, "s", o, n) for i, (o, n, differs) in enumerate(STRINGS) if differs}
    assert changes(found) == expected


# ---- schemas ------------------------------------------------------------------------------------

def test_schema_changes_and_rows_compared_on_the_common_fields():
    nodes = {"N": [1, 2]}
    a = network(nodes, {"A": [1, 2], "B": [2, 1], "kept": np.array([1.0, 2.0]),
                        "retyped": np.array([1.0, 2.0]), "gone": np.array([9.0, 9.0]),
                        "label": ["a", "b"]},
                link_fields=[Field("label", "string", 4)])
    b = network(nodes, {"A": [1, 2], "B": [2, 1], "label": ["a", "c"], "kept": np.array([1.0, 3.0]),
                        "retyped": ["1", "2"], "fresh": np.array([5.0, 5.0])},
                link_fields=[Field("label", "string", 8)])
    found = korvante.diff(a, b)
    schema = found.schema.to_numpy()
    assert list(zip(*(schema[c].tolist() for c in ["table", "field", "change", "old", "new"]))) == [
        ("links", "retyped", "type", "numeric", "string[1]"),
        ("links", "gone", "removed", "numeric", ""),
        ("links", "label", "max_size", "string[4]", "string[8]"),
        ("links", "fresh", "added", "", "numeric"),
    ]
    assert changes(found.links.numeric_changes) == {(2, 1, "kept", 2.0, 3.0)}
    assert changes(found.links.string_changes) == {(2, 1, "label", "b", "c")}
    # A schema change alone is a difference.
    only_schema = network(nodes, {"A": [1], "B": [2], "extra": np.zeros(1)})
    assert korvante.diff(network(nodes, {"A": [1], "B": [2]}), only_schema)


# ---- real networks ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["SiouxFalls", "Chicago-Sketch", "Philadelphia", "Sydney"])
def test_real_networks_against_themselves_and_a_perturbed_copy(real_network, name):
    image = real_network(name).to_bytes()
    base = korvante.read_network(image)
    assert not korvante.diff(base, korvante.read_network(image))
    links = base.links
    rng = np.random.default_rng(3)
    rows = np.sort(rng.choice(len(links), 3, replace=False))
    capacity = np.array(links["capacity"], copy=True)
    capacity[rows[0]] += 1.0
    kept = np.ones(len(links), dtype=bool)
    kept[rows[1]] = False
    columns = {column: links[column][kept] for column in links.column_names}
    columns["capacity"] = capacity[kept]
    scenario = base.replace(links=columns)
    found = korvante.diff(base, scenario)
    expected_change = (int(links["A"][rows[0]]), int(links["B"][rows[0]]), "capacity",
                       float(links["capacity"][rows[0]]), float(capacity[rows[0]]))
    assert changes(found.links.numeric_changes) == {expected_change}
    assert found.links.removed_rows.tolist() == [rows[1]]
    assert not len(found.links.added) and not found.nodes
    assert not len(found.header) and not len(found.schema) and not len(found.lookups)


# ---- bad input ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("arguments", "options", "error", "message"),
    [
        ((1, "b"), {}, TypeError, "a must be a korvante.Network, a path, a bytes-like object"),
        (("a", None), {}, TypeError, "b must be a korvante.Network.*not NoneType"),
        (("a", "a"), {"atol": -1.0}, ValueError, r"atol must be a finite number of 0 or more"),
        (("a", "a"), {"rtol": math.nan}, ValueError, r"rtol must be a finite number"),
        (("a", "a"), {"atol": math.inf}, ValueError, r"atol must be a finite number"),
        (("a", "a"), {"atol": "0.1"}, TypeError, "atol must be a number, not str"),
        (("a", "a"), {"rtol": True}, TypeError, "rtol must be a number, not bool"),
    ],
)
def test_bad_arguments_are_refused(pair, arguments, options, error, message):
    networks = {"a": pair[0], "b": pair[1]}
    with pytest.raises(error, match=message):
        korvante.diff(*(networks.get(x, x) for x in arguments), **options)


def test_unreadable_sources_raise_the_readers_errors(tmp_path, pair):
    with pytest.raises(korvante.KorvanteIoError):
        korvante.diff(pair[0], tmp_path / "missing.net")
    with pytest.raises(korvante.KorvanteError):
        korvante.diff(b"not a network file", pair[0])
