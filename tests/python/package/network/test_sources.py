"""Network files from anywhere: binary file objects, compressed files and fsspec URLs, read and
written as local files are."""

from __future__ import annotations

import bz2
import gzip
import importlib.util
import io
import lzma

import pytest

import korvante
from pkgdata import CAPACITY, SPEED, exact, small_network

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
