"""Network files from anywhere: binary file objects, compressed files and fsspec URLs, read and
written as local files are."""

from __future__ import annotations

import bz2
import gzip
import importlib.util
import io
import lzma
import tempfile

import pytest

import korvante
from pkgdata import CAPACITY, SPEED, city_bytes, exact, small_network

CODECS = {"gz": gzip, "bz2": bz2, "xz": lzma}


@pytest.mark.parametrize("suffix", ["gz", "bz2", "xz"])
def test_compressed_paths_by_their_extension_or_by_name(tmp_path, suffix):
    network = small_network()
    path = tmp_path / f"city.net.{suffix}"
    network.write(path)
    assert CODECS[suffix].decompress(path.read_bytes()) == network.to_bytes()
    assert korvante.read_network(path).to_bytes() == network.to_bytes()
    assert korvante.read_info(str(path)).link_count == len(network.links)
    # compression= names one where the extension does not, or turns it off.
    plain = tmp_path / "city.bin"
    name = {"gz": "gzip", "bz2": "bz2", "xz": "xz"}[suffix]
    network.write(plain, compression=name)
    assert plain.read_bytes() != network.to_bytes()
    assert korvante.read_network(plain, compression=name).to_bytes() == network.to_bytes()
    with pytest.raises(korvante.KorvanteError):
        korvante.read_network(path, compression=None)


def test_zstd_needs_zstandard(tmp_path):
    network = small_network()
    if importlib.util.find_spec("zstandard") is None:
        with pytest.raises(ImportError, match="pip install 'korvante\\[zstd\\]'"):
            network.write(tmp_path / "city.net.zst")
        assert not (tmp_path / "city.net.zst").exists()
        return
    network.write(tmp_path / "city.net.zst")
    assert korvante.read_network(tmp_path / "city.net.zst").to_bytes() == network.to_bytes()


def test_binary_file_objects(tmp_path):
    network = small_network()
    buffer = io.BytesIO()
    network.write(buffer)
    assert buffer.getvalue() == network.to_bytes()
    buffer.seek(0)
    assert korvante.read_network(buffer).to_bytes() == network.to_bytes()
    with open(tmp_path / "city.net.gz", "wb") as handle:  # compressed by the file's name
        network.write(handle)
    with open(tmp_path / "city.net.gz", "rb") as handle:
        assert korvante.read_network(handle).to_bytes() == network.to_bytes()
    data = network.to_bytes()
    assert not korvante.diff(io.BytesIO(data), korvante.read_network(data))
    (tmp_path / "city.net").write_bytes(network.to_bytes())
    with open(tmp_path / "city.net", encoding="latin-1") as text:
        with pytest.raises(TypeError, match=exact(
                "source must be opened in binary mode (its read() gave str)")):
            korvante.read_network(text)


def test_many_files_from_anywhere(tmp_path):
    network = small_network()
    network.write(tmp_path / "a.net.gz")
    table = korvante.read_links_many({"a": tmp_path / "a.net.gz",
                                      "b": io.BytesIO(network.to_bytes())}, output="numpy")
    assert table["source"].tolist() == ["a"] * 3 + ["b"] * 3
    assert table["A"].tolist() == network.links["A"].tolist() * 2


def test_urls_through_fsspec():
    pytest.importorskip("fsspec")
    network = small_network()
    network.write("memory://korvante-test/city.net.gz")
    read = korvante.read_network("memory://korvante-test/city.net.gz")
    assert read.to_bytes() == network.to_bytes()
    with pytest.raises(korvante.KorvanteIoError) as refused:
        korvante.read_network("memory://korvante-test/none.net")
    assert (refused.value.kind, refused.value.offset) == ("io", None)
    assert str(refused.value) == "I/O error: No such file or directory (os error 2)"


@pytest.mark.parametrize("name", ["none.net", "none.net.gz", "none.net.xz"])
def test_a_missing_file_is_refused_alike_compressed_or_not(tmp_path, name):
    with pytest.raises(korvante.KorvanteIoError) as refused:
        korvante.read_network(tmp_path / name)
    assert str(refused.value) == "I/O error: No such file or directory (os error 2)"
    assert (refused.value.kind, refused.value.offset) == ("io", None)


def test_a_bad_compression_is_named(tmp_path):
    message = "compression must be 'infer', None, 'gzip', 'bz2', 'xz' or 'zstd' (got 'zip')"
    with pytest.raises(ValueError, match=exact(message)):
        small_network().write(tmp_path / "city.net", compression="zip")
    assert not (tmp_path / "city.net").exists()
    with pytest.raises(ValueError, match=exact(message)):
        korvante.read_network(small_network().to_bytes(), compression="zip")


READERS = {
    "read_network": lambda source, **options: korvante.read_network(source, **options).to_bytes(),
    "read_info": lambda source, **options: korvante.read_info(source, **options).link_count,
    "read_nodes": lambda source, **options: korvante.read_nodes(
        source, output="numpy", **options)["N"].tolist(),
    "read_links": lambda source, **options: korvante.read_links(
        source, output="numpy", **options)["B"].tolist(),
    "read_links_many": lambda source, **options: korvante.read_links_many(
        {"a": source}, output="numpy", **options)["B"].tolist(),
    "read_nodes_many": lambda source, **options: korvante.read_nodes_many(
        {"a": source}, output="numpy", **options)["N"].tolist(),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS)
def test_every_reader_takes_compression_over_the_extension(tmp_path, reader):
    network = small_network()
    expected = reader(network.to_bytes())
    (tmp_path / "city.bin").write_bytes(gzip.compress(network.to_bytes()))
    assert reader(tmp_path / "city.bin", compression="gzip") == expected
    (tmp_path / "city.net.xz").write_bytes(network.to_bytes())  # named so, not compressed
    assert reader(tmp_path / "city.net.xz", compression=None) == expected
    assert reader(io.BytesIO(lzma.compress(network.to_bytes())), compression="xz") == expected


def test_write_network_takes_compression(tmp_path):
    network = small_network()
    korvante.write_network(tmp_path / "city.bin", network.nodes, network.links, speed=SPEED,
                           capacity=CAPACITY, banner="NET test", run_id="R7", zones=3,
                           compression="bz2")
    assert bz2.decompress((tmp_path / "city.bin").read_bytes()) == network.to_bytes()


FOLDER_CALLS = {
    "read_folder": lambda url: korvante.read_folder(url),
    "Network.to_folder": lambda url: small_network().to_folder(url),
    "from_gmns": lambda url: korvante.from_gmns(url),
    "to_gmns": lambda url: korvante.to_gmns(small_network(), url),
}


@pytest.mark.parametrize("call", FOLDER_CALLS.values(), ids=FOLDER_CALLS)
def test_a_folder_is_never_a_url(tmp_path, monkeypatch, call):
    """A URL is refused by name, not taken for a local folder named after its scheme."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=exact(
            "memory://korvante-test/city is a URL; folders are read and written on this "
            "machine only (give a local folder)")):
        call("memory://korvante-test/city")
    assert list(tmp_path.iterdir()) == []


# ---- compressed input read whole, and safely -----------------------------------------------------

def compress(codec, data):
    if codec == "zst":
        zstandard = pytest.importorskip("zstandard")
        return zstandard.ZstdCompressor().compress(data)
    return CODECS[codec].compress(data)


@pytest.mark.parametrize("codec", ["gz", "bz2", "xz", "zst"])
def test_every_member_or_frame_is_read(tmp_path, codec):
    """Several gzip members, bz2 or xz streams, or zstd frames (what parallel compressors write,
    or `cat a.gz b.gz`) hold one file, as the command-line tools read it."""
    data = city_bytes(300)
    pieces = [data[:7], data[7:1000], data[1000:]]
    joined = b"".join(compress(codec, piece) for piece in pieces)
    path = tmp_path / f"city.net.{codec}"
    path.write_bytes(joined)
    expected = korvante.read_network(data).to_bytes()
    assert korvante.read_network(path).to_bytes() == expected
    assert korvante.read_info(path) == korvante.read_info(data)
    name = {"gz": "gzip", "zst": "zstd"}.get(codec, codec)
    assert korvante.read_network(io.BytesIO(joined), compression=name).to_bytes() == expected
    assert korvante.read_network(joined, compression=name).to_bytes() == expected


class Endless(io.RawIOBase):
    """A file object that repeats one piece for ever (a compressed piece: an endless file of
    several members or frames) and counts what it served."""

    def __init__(self, piece):
        self.piece, self.served = piece, 0

    def readable(self):
        return True

    LIMIT = 64 << 20  # far more than a reader that stops early reads

    def readinto(self, buffer):
        if self.served > self.LIMIT:
            raise AssertionError("read on and on")
        n = len(buffer)
        start = self.served % len(self.piece)
        repeated = (self.piece * (n // len(self.piece) + 2))[start:start + n]
        buffer[:n] = repeated
        self.served += n
        return n


@pytest.mark.parametrize("codec", [None, "gz", "bz2", "xz", "zst"])
@pytest.mark.parametrize("reader", [korvante.read_network, korvante.read_info])
def test_what_is_not_a_network_file_is_refused_at_its_start(codec, reader):
    """An endless stream of zeros (compressed: an endless gzip bomb) is refused after its first
    records, as the engine refuses the file they begin, never unpacked whole."""
    zeros = bytes(1 << 20)
    source = Endless(zeros if codec is None else compress(codec, zeros))
    name = {None: None, "gz": "gzip", "zst": "zstd"}.get(codec, codec)
    with pytest.raises(korvante.KorvanteParseError) as refused:
        reader(source, compression=name)
    assert (refused.value.kind, refused.value.offset) == ("invalid_record_length", 0)
    assert source.served <= (8 << 20)  # compressed or not: a few pieces at most


def damaged_files(data):
    """A file damaged at each of many places, in its header and beyond: a byte changed, or the
    file cut there."""
    places = sorted({*range(0, 64, 3), *range(64, len(data), max(1, len(data) // 40))})
    for place in places:
        yield data[:place] + bytes([data[place] ^ 0x5A]) + data[place + 1:]
        yield data[:place]


@pytest.mark.parametrize("codec", ["gz", "zst"])
def test_a_damaged_compressed_file_is_refused_as_the_plain_one(tmp_path, codec):
    """The early check of the header refuses a file with the engine's own error, kind and
    offset, which a plain copy of the same file gets."""
    def outcome(read):
        try:
            return read().to_bytes()
        except (korvante.KorvanteError, ValueError) as error:
            return type(error), str(error), getattr(error, "kind", None)

    data = city_bytes(40)
    path = tmp_path / f"city.net.{codec}"
    for damaged in damaged_files(data):
        path.write_bytes(compress(codec, damaged))
        assert outcome(lambda: korvante.read_network(path)) == \
            outcome(lambda: korvante.read_network(damaged)), damaged


def test_temporary_copies_are_removed(tmp_path, monkeypatch):
    system_temporary = tmp_path / "temporary"
    system_temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(system_temporary))
    data = city_bytes(30)
    (tmp_path / "good.net.gz").write_bytes(gzip.compress(data))
    (tmp_path / "cut.net.gz").write_bytes(gzip.compress(data[:-9]))
    korvante.read_network(tmp_path / "good.net.gz")
    korvante.read_links_many({"a": tmp_path / "good.net.gz", "b": io.BytesIO(data)},
                             output="numpy")
    with pytest.raises(korvante.KorvanteParseError):
        korvante.read_network(tmp_path / "cut.net.gz")
    with pytest.raises(korvante.KorvanteParseError):
        korvante.read_links_many([tmp_path / "good.net.gz", tmp_path / "cut.net.gz"])
    assert list(system_temporary.iterdir()) == []


def test_file_urls_are_local_paths(tmp_path):
    network = small_network()
    folder = tmp_path / "a folder"
    folder.mkdir()
    url = (folder / "city.net").as_uri()  # percent-encoded: file:///.../a%20folder/city.net
    network.write(url)
    assert (folder / "city.net").read_bytes() == network.to_bytes()
    assert korvante.read_network(url).to_bytes() == network.to_bytes()
    assert korvante.read_info("file://localhost" + url[len("file://"):]).link_count == 3
    network.write(url + ".gz")
    assert gzip.decompress((folder / "city.net.gz").read_bytes()) == network.to_bytes()
    assert korvante.read_network(url + ".gz").to_bytes() == network.to_bytes()
    network.to_folder((folder / "tables").as_uri())
    assert korvante.read_folder((folder / "tables").as_uri()).to_bytes() == network.to_bytes()
    with pytest.raises(ValueError, match="names a file on another machine"):
        korvante.read_network("file://elsewhere/city.net")


@pytest.mark.parametrize("chunk, limit", [(7, 64), (1000, 1000), (1 << 20, 1 << 22)])
def test_the_header_check_in_small_pieces_and_past_its_limit(monkeypatch, chunk, limit):
    """Pieces smaller than a record, and a header larger than the check holds (left to the
    engine once the file is unpacked): the same network and header either way."""
    from korvante._network import sources

    monkeypatch.setattr(sources, "CHUNK", chunk)
    monkeypatch.setattr(sources, "HEADER_LIMIT", limit)
    data = city_bytes(40)
    packed = gzip.compress(data)
    assert korvante.read_info(io.BytesIO(packed), compression="gzip") == korvante.read_info(data)
    assert korvante.read_network(packed, compression="gzip").to_bytes() == \
        korvante.read_network(data).to_bytes()
