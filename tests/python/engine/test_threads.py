"""Threads at once on separate networks and on shared _NetworkCore objects: every result is
right, every conflict is one of the specified RuntimeErrors, and nothing crashes or hangs.

Run with -s to see how many operations and conflicts there were.
"""

import collections
import random
import threading
import time

import numpy as np

import _korvante as k
from netimage import large_image, parts_of
from procmem import under_address_sanitizer

Core = k._NetworkCore
Info = k.NetworkInfoResult

THREADS = 6
ROUNDS = 8  # shared objects, taken in turn: each is consumed at most once
ROUND_SECONDS = 1.2 if under_address_sanitizer() else 0.4  # sanitized calls are much slower
MAX_OPERATIONS = 2000  # per thread, whatever the clock says
CONFLICTS = {"Already borrowed", "Already mutably borrowed",
             "_NetworkCore has already been consumed"}


class Expected:
    """What every read of the test network must give."""

    def __init__(self, data):
        core = Core.from_bytes(data)
        self.data = data
        self.image = core.to_bytes()
        self.rows = (core.node_row_count, core.link_row_count)
        self.length = core.link_numeric_column("length")
        self.tags = core.node_string_column("tag")
        self.link_a = core.link_a()

    def check_core(self, core):
        assert (core.node_row_count, core.link_row_count) == self.rows
        assert np.array_equal(core.link_numeric_column("length"), self.length)
        assert core.node_string_column("tag") == self.tags

    def check_snapshot(self, snap):
        assert np.array_equal(snap.link_a(), self.link_a)
        assert np.array_equal(snap.link_columns()[0], self.length)
        assert snap.node_columns()[1] == self.tags


class Worker:
    def __init__(self, number, expected, shared, path, start, failures):
        self.random = random.Random(number)
        self.expected = expected
        self.shared = shared
        self.path = path
        self.start = start
        self.failures = failures
        self.counts = collections.Counter()
        self.snapshots = collections.Counter()  # successful snapshots per shared object

    def run(self):
        try:
            for _ in range(MAX_OPERATIONS):
                round_number = int((time.monotonic() - self.start) / ROUND_SECONDS)
                if round_number >= ROUNDS:
                    break
                if self.random.random() < 0.5:
                    self.own_network()
                else:
                    self.shared_network(round_number)
        except BaseException as error:  # reported by the main thread
            self.failures.append(error)

    def own_network(self):
        expected = self.expected
        choice = self.random.randrange(5)
        core = Core.open(self.path) if choice == 0 else Core.from_bytes(expected.data)
        if choice == 1:
            core.write(self.path)
            assert self.path.read_bytes() == expected.image
        elif choice == 2:
            expected.check_snapshot(core.take_snapshot())
        elif choice == 3:  # converted to plain arrays and lists, and back into a file image
            snap = core.take_snapshot()
            image = Core.to_bytes_from_parts(*parts_of(snap), snap.banner, snap.run_id,
                                             snap.zones, snap.left_drive)
            assert image == expected.image
        else:
            expected.check_core(core)
            assert bytes(core) == expected.image
            assert Info.from_bytes(expected.data).link_row_count == expected.rows[1]
        self.counts["own network"] += 1

    def shared_network(self, round_number):
        core = self.shared[round_number]
        choice = self.random.randrange(8)
        try:
            if choice == 0:
                snap = core.take_snapshot()
                self.snapshots[round_number] += 1
                self.expected.check_snapshot(snap)
            elif choice == 1:
                core.write(self.path)
                assert self.path.read_bytes() == self.expected.image
            elif choice < 5:
                assert core.to_bytes() == self.expected.image
            else:
                self.expected.check_core(core)
            self.counts["shared network"] += 1
        except RuntimeError as error:
            assert str(error) in CONFLICTS, str(error)
            self.counts[str(error)] += 1


def test_threads_on_separate_and_shared_networks(tmp_path):
    expected = Expected(large_image(20_000))
    shared = [Core.from_bytes(expected.data) for _ in range(ROUNDS)]
    failures = []
    start = time.monotonic()
    workers = []
    for number in range(THREADS):
        path = tmp_path / f"thread{number}.net"
        path.write_bytes(expected.data)
        workers.append(Worker(number, expected, shared, path, start, failures))
    threads = [threading.Thread(target=worker.run) for worker in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert failures == []

    counts = sum((worker.counts for worker in workers), collections.Counter())
    snapshots = sum((worker.snapshots for worker in workers), collections.Counter())
    print(f"\n{THREADS} threads, {time.monotonic() - start:.1f} s: {dict(counts)}; "
          f"shared objects consumed: {len(snapshots)} of {ROUNDS}")
    assert all(count == 1 for count in snapshots.values())
    assert sum(counts[message] for message in CONFLICTS) > 0  # the conflicts were met
    assert counts["own network"] > 0 and counts["shared network"] > 0
    # Every shared object is intact or consumed: whatever no thread took, one more can take.
    for round_number, core in enumerate(shared):
        if round_number in snapshots:
            assert repr(core) == "_NetworkCore(consumed=True)"
        else:
            expected.check_snapshot(core.take_snapshot())
