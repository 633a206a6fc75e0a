"""Reads and writes on several threads: the same tables, bytes and errors as on one thread,
with slices of rows so small that their ends fall on every row; the threads= keyword; reads and
writes from many Python threads at once and in a process forked after a parallel call."""

from __future__ import annotations

import multiprocessing
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import _korvante
import korvante
from korvante import _native

from pkgdata import REAL_NETWORKS, city_bytes, real_bytes, small_network

CORPUS = Path(__file__).resolve().parents[4] / "fuzz" / "corpus"


def native_read(image: bytes, threads: int, chunk_rows: int | None = None):
    """The native read's result, or its error as (class, message, kind, offset)."""
    try:
        return _native.read_network(np.frombuffer(image, dtype=np.uint8), None, None, threads,
                                    chunk_rows)
    except _korvante.KorvanteError as error:
        return (type(error), str(error), error.kind, error.offset)


def assert_same(a, b) -> None:
    if isinstance(a, tuple) or isinstance(b, tuple):
        assert a == b
        return
    assert a.keys() == b.keys()
    for key in a:
        x, y = a[key], b[key]
        if key.endswith("_columns"):
            assert len(x) == len(y), key
            for u, v in zip(x, y):
                if isinstance(u, tuple):
                    assert all(np.array_equal(p, q) for p, q in zip(u, v)), key
                else:
                    assert u.tobytes() == v.tobytes(), key  # NaN payloads too
        elif isinstance(x, np.ndarray):
            assert np.array_equal(x, y, equal_nan=True), key
        else:
            assert x == y, key


@pytest.fixture(scope="module")
def city() -> bytes:
    return city_bytes(5000, seed=11)


@pytest.mark.parametrize("chunk_rows", [1, 3, None])
def test_corpus_and_damaged_copies_read_as_on_one_thread(chunk_rows):
    for path in sorted(CORPUS.glob("*.net")):
        image = path.read_bytes()
        damaged = [image[:cut] for cut in range(len(image) - 1, max(0, len(image) - 60), -1)]
        # A byte changed anywhere (header, node rows, link rows), and densely near the end.
        places = {*range(0, len(image), max(1, len(image) // 150)),
                  *range(max(0, len(image) - 300), len(image), 7)}
        for at in sorted(places):
            damaged.append(image[:at] + bytes([image[at] ^ 0xFF]) + image[at + 1:])
        for candidate in [image, *damaged]:
            assert_same(native_read(candidate, 1), native_read(candidate, 3, chunk_rows))


@pytest.mark.parametrize("name", REAL_NETWORKS)
def test_real_networks_read_and_write_as_on_one_thread(networks_dir, real_network, name):
    image = real_bytes(networks_dir, name)
    for chunk_rows in (1, 1000, None):
        assert_same(native_read(image, 1), native_read(image, 2, chunk_rows))
    network = real_network(name)
    assert network.to_bytes(threads=2) == network.to_bytes(threads=1)


def test_a_generated_city_reads_and_writes_as_on_one_thread(city, tmp_path):
    for chunk_rows in (1, 7, None):
        assert_same(native_read(city, 1), native_read(city, 2, chunk_rows))
    network = korvante.read_network(city, threads=1)
    path = tmp_path / "city.net"
    network.write(path, threads=3)
    assert path.read_bytes() == network.to_bytes(threads=1) == city
    assert korvante.read_network(path, threads=4).equals(network)


def native_write(link_columns: list, threads: int) -> tuple[type, str]:
    """The refusal of a write of two nodes and one link with the given columns of link fields
    "a" (numeric), "b" (string) and "c" (numeric)."""
    fields = [("a", "numeric", None), ("b", "string", None), ("c", "numeric", None)]
    ids = np.array([1, 2], dtype=np.int32)
    with pytest.raises((TypeError, ValueError)) as raised:
        _native.write_network(None, "", "", None, False, ids, [], [], ids[:1], ids[1:], fields,
                              link_columns, np.zeros((9, 99)), np.zeros((9, 99)), threads, 1)
    return type(raised.value), str(raised.value)


GOOD_NUMBERS = np.array([1.5])
GOOD_STRINGS = (np.array([0, 1], dtype=np.int64), np.frombuffer(b"x", dtype=np.uint8))
NOT_UTF8 = (np.array([0, 1], dtype=np.int64), np.frombuffer(b"\xff", dtype=np.uint8))


@pytest.mark.parametrize("columns, refusal", [
    ([GOOD_NUMBERS, NOT_UTF8, np.array([1], dtype=np.int32)],
     'link column "b" holds bytes that are not UTF-8 in row 0'),
    ([np.array([1.0, 2.0]), NOT_UTF8, GOOD_NUMBERS], 'link column "a" must have shape (1,)'),
    ([GOOD_NUMBERS, GOOD_STRINGS, np.array([1], dtype=np.int32)],
     'link column "c" must be a float64 array'),
    ([GOOD_NUMBERS, GOOD_STRINGS, "c"], 'link column "c" must be a float64 array'),
])
def test_a_write_refuses_the_first_bad_column_on_any_number_of_threads(columns, refusal):
    # The columns are converted at once, on several threads; the refusal is still the first.
    assert native_write(columns, 1) == native_write(columns, 3)
    assert refusal in native_write(columns, 3)[1]


@pytest.mark.parametrize("early_at, early_byte", [(3, 0x89), (21, 0xFF)],
                         ids=["a bad tag first", "a long string first"])
def test_the_first_error_in_file_order_whichever_thread_finds_it(city, early_at, early_byte):
    """Two damaged link rows far apart, in slices read by different threads, each with an error
    of its own: the error is the earlier one's, as on one thread, however the slices are cut."""
    def damaged(image, at, byte):
        return image[:at] + bytes([byte]) + image[at + 1:]

    early = damaged(city, city.index(b"LNK\0") + 4 + early_at, early_byte)
    expected = native_read(early, 1)
    assert isinstance(expected, tuple)
    compared = 0
    for at in range(len(city) - 40_000, len(city) - 100, 997):
        late = damaged(city, at, 0x89 if at % 2 else 0xFF)
        if not isinstance(native_read(late, 1), tuple) or native_read(late, 1) == expected:
            continue  # no error there, or one that cannot be told from the early one
        compared += 1
        both = damaged(early, at, late[at])
        for threads, chunk_rows in ((2, 1), (3, 7), (8, 64), (3, None)):
            assert native_read(both, threads, chunk_rows) == expected
        with pytest.raises(_korvante.KorvanteError) as raised:
            korvante.read_network(both, threads=3)
        assert (type(raised.value), str(raised.value), raised.value.kind,
                raised.value.offset) == expected
    assert compared >= 5  # late errors of another kind were found and compared


def write_strings(offsets: list[int], data: bytes):
    """The bytes of a network of links 1 -> 2 with one string field given packed (a link per
    value), or the write's refusal as (type, message)."""
    ids = np.array([1, 2], dtype=np.int32)
    links = len(offsets) - 1
    column = (np.array(offsets, dtype=np.int64), np.frombuffer(data, dtype=np.uint8))
    try:
        return _native.write_network(None, "NET test", "R7", None, False, ids, [], [],
                                     ids[:1].repeat(links), ids[1:].repeat(links),
                                     [("s", "string", None)], [column], np.zeros((9, 99)),
                                     np.zeros((9, 99)), 2)
    except (TypeError, ValueError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("offsets, data, refusal", [
    ([0, 1, 2], b"\xc3\xa9", "holds bytes that are not UTF-8 in row 0"),  # a character cut in two
    ([0, 2, 1], b"\xc3\xa9", "has offsets out of order"),
    ([0, 1, 4], b"ab\xffc", "holds bytes that are not UTF-8 in row 1"),
    ([1, 2, 9], b"abc", "has offsets out of order"),
    ([0, 1 << 40, (1 << 40) + 1, 3], b"abc", "has offsets out of order"),  # far past the bytes
    ([0, 2, 1 << 40], b"abc", "has offsets out of order"),  # no room is made for what they claim
])
def test_packed_strings_are_refused_at_the_first_bad_row(offsets, data, refusal):
    assert write_strings(offsets, data) == (ValueError, f'link column "s" {refusal}')


def test_packed_strings_are_written_from_any_first_offset():
    image = write_strings([2, 4, 4, 7], b"xx\xc3\xa9abcyy")
    assert korvante.read_links(image, output="table")["s"].tolist() == ["\u00e9", "", "abc"]


def test_read_nodes_leaves_the_link_values_undecoded(city):
    network = korvante.read_network(city)
    links_start = city.index(b"LNK\0") + 4
    damaged = city[:links_start + 1] + b"\x89" + city[links_start + 2:]  # not a value's tag
    with pytest.raises(_korvante.KorvanteError):
        korvante.read_network(damaged)
    nodes = korvante.read_nodes(damaged, output="numpy")
    assert np.array_equal(nodes["N"], network.nodes.column("N"))
    # The first row made longer: the rows after it are misframed, which the framing check finds.
    misframed = city[:links_start] + b"\x7f" + city[links_start + 1:]
    with pytest.raises(_korvante.KorvanteError) as raised:
        korvante.read_nodes(misframed)
    assert raised.value.kind in ("row_count_mismatch", "unexpected_eof")


@pytest.mark.parametrize("threads", [0, -1, True, 2.0, "2"])
def test_threads_must_be_a_whole_number_of_at_least_one(threads):
    network = small_network()
    with pytest.raises(ValueError, match="threads must be a whole number of at least 1"):
        network.to_bytes(threads=threads)
    with pytest.raises(ValueError, match="threads must be a whole number of at least 1"):
        korvante.read_network(network.to_bytes(), threads=threads)


def test_many_python_threads_read_and_write_at_once(city):
    network = korvante.read_network(city, threads=1)

    def work(i: int) -> bool:
        read = korvante.read_network(city, threads=1 + i % 3)
        return read.equals(network) and read.to_bytes(threads=1 + i % 4) == city

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert all(pool.map(work, range(32)))


def read_and_write_in_child(image: bytes) -> bytes:
    return korvante.read_network(image, threads=2).to_bytes(threads=2)


def test_reads_and_writes_work_in_a_process_forked_after_a_parallel_call(city):
    korvante.read_network(city, threads=2).to_bytes(threads=2)  # the pool exists now
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        assert pool.map(read_and_write_in_child, [city] * 4) == [city] * 4
