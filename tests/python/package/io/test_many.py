"""Many network files at once: read_links_many / read_nodes_many (their dask output has a module
of its own, test_many_dask.py)."""

from __future__ import annotations

import dataclasses
import sys

import numpy as np
import pytest

import korvante


def scenario(links, toll, name_size=12, extra=None):
    """A small scenario: links 1->2->3->... with a toll, a street name and maybe one more field."""
    ids = np.arange(1, links + 2)
    link_data = {"A": ids[:-1], "B": ids[1:], "toll": np.full(links, toll),
                 "street": [f"Street {i}" for i in range(links)], **(extra or {})}
    return korvante.Network(
        {"N": ids, "x": ids * 10.0, "y": ids * 5.0}, link_data,
        link_fields=[korvante.Field("street", "string", name_size)],
    )


@pytest.fixture
def scenarios(tmp_path):
    paths = []
    for number, (links, toll) in enumerate([(3, 0.5), (1, 2.0), (4, 0.0)]):
        path = tmp_path / f"scenario_{number}.net"
        scenario(links, toll, name_size=12 + number).write(path)
        paths.append(path)
    return paths


def test_links_of_many_files_in_one_table(scenarios):
    table = korvante.read_links_many(scenarios, output="table")
    assert table.column_names == ["source", "A", "B", "toll", "street"]
    assert table["source"].tolist() == [str(scenarios[0])] * 3 + [str(scenarios[1])] + \
        [str(scenarios[2])] * 4
    assert table["toll"].tolist() == [0.5] * 3 + [2.0] + [0.0] * 4
    assert table["A"].tolist() == [1, 2, 3, 1, 1, 2, 3, 4]
    assert table["street"].tolist()[3:5] == ["Street 0", "Street 0"]
    assert table.fields[-1] == korvante.Field("street", "string", 14)  # the widest declared
    for path, part in zip(scenarios, np.split(np.arange(8), [3, 4])):
        alone, rows = korvante.read_network(path).links, table.take(part)
        assert all(rows[name].tolist() == alone[name].tolist() for name in alone.column_names)


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_threads_and_field_selection(scenarios, threads):
    table = korvante.read_links_many(scenarios, ["street"], threads=threads, output="table")
    assert table.column_names == ["source", "A", "B", "street"]
    assert len(table) == 8
    nodes = korvante.read_nodes_many(scenarios, ["y"], threads=threads, output="table")
    assert nodes.column_names == ["source", "N", "y"]
    assert nodes["N"].tolist() == [1, 2, 3, 4, 1, 2, 1, 2, 3, 4, 5]
    assert nodes["y"].tolist() == [5.0, 10.0, 15.0, 20.0, 5.0, 10.0, 5.0, 10.0, 15.0, 20.0, 25.0]
    assert nodes["source"].tolist() == [str(scenarios[0])] * 4 + [str(scenarios[1])] * 2 + \
        [str(scenarios[2])] * 5


def test_labelled_sources_and_outputs(scenarios):
    sources = {"base": scenarios[0].read_bytes(), "toll ü": scenarios[1]}
    table = korvante.read_links_many(sources, output="numpy")
    assert table["source"].tolist() == ["base"] * 3 + ["toll ü"]
    pd = pytest.importorskip("pandas")
    frame = korvante.read_links_many(sources, output="pandas")
    assert isinstance(frame, pd.DataFrame)
    assert frame.groupby("source")["toll"].sum().to_dict() == {"base": 1.5, "toll ü": 2.0}


@pytest.mark.parametrize("output", ["polars", "arrow"])
def test_outputs_of_other_libraries(scenarios, output):
    module = pytest.importorskip({"polars": "polars", "arrow": "pyarrow"}[output])
    sources = {"base": scenarios[0], "toll": scenarios[1]}
    links = korvante.read_links_many(sources, ["street"], output=output)
    nodes = korvante.read_nodes_many(sources, ["x"], output=output)
    assert isinstance(links, module.Table if output == "arrow" else module.DataFrame)
    as_lists = {"polars": lambda frame: frame.to_dict(as_series=False),
                "arrow": lambda table: table.to_pydict()}[output]
    assert as_lists(links) == {"source": ["base"] * 3 + ["toll"], "A": [1, 2, 3, 1],
                               "B": [2, 3, 4, 2],
                               "street": ["Street 0", "Street 1", "Street 2", "Street 0"]}
    assert as_lists(nodes) == {"source": ["base"] * 4 + ["toll"] * 2, "N": [1, 2, 3, 4, 1, 2],
                               "x": [10.0, 20.0, 30.0, 40.0, 10.0, 20.0]}


@pytest.mark.parametrize(("other", "message"), [
    ({"speed": np.ones(2)}, "has the link field 'speed', which .*scenario_0.net has not; pass "
                            "columns="),
    ({"toll": ["a", "b"]}, "the link field 'toll' is string in .* but numeric in"),
])
def test_files_whose_fields_differ(scenarios, tmp_path, other, message):
    odd = tmp_path / "odd.net"
    network = scenario(2, 1.0, extra=other)
    network.write(odd)
    with pytest.raises(ValueError, match=message):
        korvante.read_links_many([*scenarios, odd])
    # A file lacking a field of the first is named too.
    with pytest.raises(ValueError, match="scenario_0.net has no link field 'speed', which"
                       if "speed" in other else "is numeric in"):
        korvante.read_links_many([odd, *scenarios])


def test_shared_fields_read_from_files_whose_fields_differ(scenarios, tmp_path):
    odd = tmp_path / "odd.net"
    scenario(2, 1.0, extra={"speed": np.ones(2)}).write(odd)
    table = korvante.read_links_many([*scenarios, odd], ["toll"], output="table")
    assert table["toll"].tolist()[-2:] == [1.0, 1.0]


@pytest.mark.parametrize(("sources", "options", "error", "message"), [
    ([], {}, ValueError, "no sources given"),
    ("one.net", {}, TypeError, "not one source"),
    ([b"bytes"], {}, TypeError, "give bytes-like sources in a mapping"),
    ({1: b"x"}, {}, TypeError, "labels of sources must be str"),
    (["a.net"], {"threads": 0}, ValueError, "threads must be a whole number of at least 1"),
    (["a.net"], {"output": "excel"}, ValueError, "output must be one of 'pandas', 'table'"),
])
def test_bad_arguments(sources, options, error, message):
    with pytest.raises(error, match=message):
        korvante.read_links_many(sources, **options)


def test_a_broken_file_is_named(scenarios, tmp_path):
    broken = tmp_path / "broken.net"
    broken.write_bytes(scenarios[0].read_bytes()[:60])
    with pytest.raises(korvante.KorvanteError) as raised:
        korvante.read_links_many([scenarios[0], broken])
    if sys.version_info >= (3, 11):  # exception notes came with Python 3.11
        assert raised.value.__notes__ == [f"while reading {broken}"]


def test_a_file_that_changes_between_its_header_and_its_rows(scenarios, monkeypatch):
    from korvante._io import many

    def stale(source, **options):
        info = korvante.read_info(source, **options)
        return dataclasses.replace(info, link_count=info.link_count + 1)

    monkeypatch.setattr(many, "read_info", stale)
    with pytest.raises(ValueError, match="scenario_0.net changed while it was read"):
        korvante.read_links_many(scenarios)


def test_a_field_named_source_is_refused(tmp_path):
    path = tmp_path / "s.net"
    korvante.Network({"N": [1]}, {"A": [1], "B": [1], "source": ["x"]}).write(path)
    with pytest.raises(ValueError, match="field named 'source'"):
        korvante.read_links_many([path])
    assert korvante.read_links_many([path], [], output="table").column_names == [
        "source", "A", "B"]
