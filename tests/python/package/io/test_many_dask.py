"""read_links_many / read_nodes_many with output="dask": one lazy partition per file holding what
the eager reader reads, computed on local threads and on a cluster of worker processes (one
cluster for the module), whose tasks carry paths, not data."""

from __future__ import annotations

import shutil
import sys

import numpy as np
import pytest

import korvante

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")


def scenario(links: int, toll: float) -> korvante.Network:
    ids = np.arange(1, links + 2)
    return korvante.Network(
        {"N": ids, "x": ids * 10.0, "y": ids * 5.0},
        {"A": ids[:-1], "B": ids[1:], "toll": np.full(links, toll), "lanes": ids[:-1] % 3,
         "street": [f"Street {i}" for i in range(links)]},
        link_fields=[korvante.Field("street", "string", 20)],
    )


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> list[str]:
    folder = tmp_path_factory.mktemp("scenarios")
    paths = []
    for number, (links, toll) in enumerate([(3000, 0.5), (1, 2.0), (2000, 0.0)]):
        path = folder / f"scenario_{number}.net"
        scenario(links, toll).write(path)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def client():
    # Worker processes start slowly on a loaded machine: every wait is long and explicit.
    timeouts = {"distributed.comm.timeouts.connect": "180s",
                "distributed.comm.timeouts.tcp": "180s"}
    with pytest.importorskip("dask").config.set(timeouts), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster, timeout=180) as client:
        yield client


def assert_same_rows(lazy_result, eager) -> None:
    """The same rows, index and columns; string columns may have dask's own string dtype."""
    pd.testing.assert_frame_equal(lazy_result, eager, check_dtype=False)
    numbers = [name for name in eager.columns if eager[name].dtype.kind in "if"]
    assert lazy_result[numbers].dtypes.equals(eager[numbers].dtypes)


@pytest.mark.parametrize(("side", "columns"), [
    ("link", None), ("link", ["street", "toll"]), ("node", ["y"]), ("node", []),
])
def test_partitions_hold_what_the_eager_reader_reads(files, side, columns):
    read = korvante.read_links_many if side == "link" else korvante.read_nodes_many
    lazy = read(files, columns, output="dask")
    eager = read(files, columns)
    assert lazy.npartitions == 3
    assert list(lazy.columns) == list(eager.columns)
    assert_same_rows(lazy.compute(scheduler="sync"), eager)
    # dask asks a partition for the columns it needs only: the rest are not decoded.
    last = [eager.columns[-1]]
    assert_same_rows(lazy[last].compute(scheduler="sync"), eager[last])
    assert_same_rows(lazy.loc[3000].compute(scheduler="sync"), eager.loc[[3000]])


def test_a_cluster_of_processes_computes_from_the_paths(files, client):
    labels = {f"toll {i}": path for i, path in enumerate(files)}
    lazy = korvante.read_links_many(labels, ["toll", "lanes"], output="dask")
    totals = client.compute(lazy.groupby("source")["toll"].sum()).result(timeout=300)
    eager = korvante.read_links_many(labels, ["toll", "lanes"]).groupby("source")["toll"].sum()
    assert totals.to_dict() == eager.to_dict() == {"toll 0": 1500.0, "toll 1": 2.0, "toll 2": 0.0}
    # The tasks hold paths and headers' facts: far less than one file's rows.
    import cloudpickle

    assert len(cloudpickle.dumps(dict(lazy.__dask_graph__()))) < 20_000


def test_a_damaged_file_is_named_when_it_is_computed(files, tmp_path, client):
    cut = tmp_path / "cut.net"
    cut.write_bytes(open(files[0], "rb").read()[:-100])  # the header reads, the links do not
    lazy = korvante.read_links_many([files[1], str(cut)], output="dask")
    with pytest.raises(korvante.KorvanteError) as eager:
        korvante.read_links_many([files[1], str(cut)])
    with pytest.raises(korvante.KorvanteError) as raised:
        client.compute(lazy).result(timeout=300)
    assert (type(raised.value), str(raised.value), raised.value.offset) == (
        type(eager.value), str(eager.value), eager.value.offset)
    if sys.version_info >= (3, 11):  # exception notes came with Python 3.11
        assert raised.value.__notes__ == [f"while reading {cut}"]


def test_a_file_changed_after_the_frame_was_made(files, tmp_path):
    path = tmp_path / "changing.net"
    shutil.copyfile(files[1], path)
    lazy = korvante.read_links_many([str(path)], output="dask")
    scenario(5, 1.0).write(path)
    with pytest.raises(ValueError, match="changing.net changed after the dask DataFrame was"):
        lazy.compute(scheduler="sync")


def test_each_source_must_be_a_path(files):
    with pytest.raises(TypeError, match="each source must be a path .*'in memory' is a bytes"):
        korvante.read_links_many({"in memory": open(files[1], "rb").read()}, output="dask")
