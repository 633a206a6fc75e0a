"""take_snapshot and _CoreSnapshot: the whole network handed over, consuming the object."""

import gc
import weakref

import numpy as np
import pytest

import _korvante as k
from netimage import NetworkImage, exact

Core = k._NetworkCore


@pytest.fixture
def snap(sample_bytes):
    return Core.from_bytes(sample_bytes).take_snapshot()


def test_contents(snap, image):
    assert (snap.banner, snap.run_id, snap.zones, snap.left_drive) == (
        "NET test network", "R7", 3, True)
    ids = snap.node_ids()
    assert ids.dtype == np.int32 and ids.shape == (3,) and ids.tolist() == [1, 2, 5]
    assert ids.flags.c_contiguous and ids.flags.writeable
    assert (snap.link_a().tolist(), snap.link_b().tolist()) == ([1, 2, 5], [2, 5, 1])
    assert [repr(f) for f in snap.node_fields()] == [
        'FieldDef(name="x", field_type="numeric")',
        'FieldDef(name="y", field_type="numeric")',
        'FieldDef(name="name", field_type="string", max_size=12)',
    ]
    x, y, name = snap.node_columns()
    assert x.dtype == np.float64 and x.shape == (3,) and x.flags.writeable
    assert (x.tolist(), y.tolist(), name) == ([1.5, 0.0, 3.25], [-2.0, 0.0, 1e10],
                                             ["alpha", "", "gamma"])
    assert [f.name for f in snap.link_fields()] == ["length", "label"]
    assert snap.link_columns()[1] == ["main", "", "back"]
    speed = snap.speed_table()
    assert speed.shape == (9, 99) and speed.flags.c_contiguous
    assert speed.ravel().tolist() == image.speed
    assert snap.capacity_table().ravel().tolist() == image.capacity


def test_identity_rules(snap):
    for method in ["node_ids", "link_a", "link_b", "speed_table", "capacity_table"]:
        assert getattr(snap, method)() is getattr(snap, method)()
    assert snap.node_fields() is not snap.node_fields()
    assert snap.node_columns() is not snap.node_columns()
    assert snap.node_columns()[0] is snap.node_columns()[0]
    assert snap.link_columns()[1] is snap.link_columns()[1]
    snap.speed_table()[0, 0] = 99.0
    assert snap.speed_table()[0, 0] == 99.0
    assert snap.capacity_table()[0, 0] == 0.0
    snap.node_columns().clear()
    assert len(snap.node_columns()) == 3


def test_arrays_outlive_the_snapshot(sample_bytes):
    snap = Core.from_bytes(sample_bytes).take_snapshot()
    ids, x = snap.node_ids(), snap.node_columns()[0]
    del snap
    gc.collect()
    assert ids.tolist() == [1, 2, 5] and x.tolist() == [1.5, 0.0, 3.25]
    assert not np.shares_memory(ids, x)


def test_columns_are_handed_over_and_tables_copied(snap):
    # Ids and numeric columns wrap the network's own storage, each through a holder of its own;
    # the lookup tables are new arrays that own their data.
    wrapped = [snap.node_ids(), snap.link_a(), snap.link_b(), *snap.node_columns()[:2],
               snap.link_columns()[0]]
    holders = {id(array.base) for array in wrapped}
    assert len(holders) == len(wrapped)
    for array in wrapped:
        assert type(array.base).__name__ == "PyCapsule" and not array.flags.owndata
    for table in [snap.speed_table(), snap.capacity_table()]:
        assert table.flags.owndata and table.base is None


def test_empty_link_table():
    image = NetworkImage()
    image.links, image.link_fields = [], []
    snap = Core.from_bytes(image.bytes()).take_snapshot()
    assert snap.link_a().dtype == np.int32 and snap.link_a().shape == (0,)
    assert snap.link_b().shape == (0,)
    assert snap.link_fields() == [] and snap.link_columns() == []


def test_consumes_the_object(sample_bytes):
    core = Core.from_bytes(sample_bytes)
    core.take_snapshot()
    with pytest.raises(RuntimeError, match=exact("_NetworkCore has already been consumed")):
        core.take_snapshot()
    with pytest.raises(RuntimeError, match=exact("_NetworkCore has already been consumed")):
        core.banner
    assert repr(core) == "_NetworkCore(consumed=True)"


def test_snapshot_is_read_only(snap):
    with pytest.raises(AttributeError):
        snap.banner = "NET"
    with pytest.raises(AttributeError):
        snap.extra = 1
    with pytest.raises(TypeError):
        k._CoreSnapshot()
    assert repr(snap).startswith("<korvante._korvante._CoreSnapshot object at ")


class Holder:
    pass


def test_reference_cycles_are_collected(sample_bytes):
    snap = Core.from_bytes(sample_bytes).take_snapshot()
    holder = Holder()
    holder.snap = snap
    snap.node_columns()[2].append(holder)  # snapshot -> column list -> holder -> snapshot
    alive = weakref.ref(holder)
    del snap, holder
    gc.collect()
    assert alive() is None
