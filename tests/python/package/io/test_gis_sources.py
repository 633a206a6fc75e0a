"""GIS files from anywhere: read_gis and export_gis with bytes, binary file objects, compressed
files and fsspec URLs, giving the same network as a local GeoPackage does."""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
import lzma
import secrets
import sys
from pathlib import Path

import numpy as np
import pytest

import korvante
from pkgdata import exact, fail_links_layer

pytest.importorskip("geopandas")
pytest.importorskip("pyogrio")

# Files written without a crs= make pyogrio say that they have no projection.
pytestmark = pytest.mark.filterwarnings("ignore:.crs. was not provided")

CODECS = {"gzip": gzip, "bz2": bz2, "xz": lzma}
# GDAL's own warnings on a GeoPackage named other than .gpkg (here one named .gz, not compressed).
MISNAMED = pytest.mark.filterwarnings("ignore:.*non conformant file extension",
                                      "ignore:The filename extension should be 'gpkg'")
# How each format's file begins, to tell what a compressed file holds.
OPENINGS = {".gpkg": b"SQLite format 3\x00", ".geojson": b"{", ".fgb": b"fgb\x03"}


def town() -> korvante.Network:
    """A network that GIS files give back to the byte: the default header values and string
    sizes that follow the values (GIS files keep neither)."""
    nodes = {"N": [1, 2, 7], "x": [0.0, 100.0, -50.5], "y": [0.0, 0.0, 20.0],
             "name": ["Depot", "Mill", "Station é"]}
    links = {"A": [1, 2, 7], "B": [2, 7, 1], "lanes": [1.0, np.nan, 2.0],
             "road": ["High St", "", "Long Way"]}
    return korvante.Network(nodes, links)


def packed(codec: str, data: bytes) -> bytes:
    if codec == "zstd":
        return pytest.importorskip("zstandard").ZstdCompressor().compress(data)
    return CODECS[codec].compress(data)


def unpacked(codec: str | None, data: bytes) -> bytes:
    if codec is None:
        return data
    if codec == "zstd":
        return pytest.importorskip("zstandard").ZstdDecompressor().decompressobj().decompress(data)
    return CODECS[codec].decompress(data)


class Place:
    """Where a test keeps its files: a temporary folder, and a folder of fsspec's memory
    filesystem (made on first use, deleted after the test)."""

    def __init__(self, folder: Path, stack: contextlib.ExitStack) -> None:
        self.folder, self.stack = folder, stack
        self.remote = f"memory://korvante-gis-{secrets.token_hex(6)}"

    def file(self, name: str, data: bytes) -> Path:
        (self.folder / name).write_bytes(data)
        return self.folder / name

    def opened(self, name: str, data: bytes) -> io.BufferedReader:
        return self.stack.enter_context(open(self.file(name, data), "rb"))

    def url(self, name: str, data: bytes | None = None) -> str:
        fsspec = pytest.importorskip("fsspec")
        if data is not None:
            with fsspec.open(f"{self.remote}/{name}", "wb") as handle:
                handle.write(data)
        return f"{self.remote}/{name}"

    def remote_names(self) -> list[str]:
        fs = pytest.importorskip("fsspec").filesystem("memory")
        return sorted(Path(entry).name for entry in fs.ls(self.remote, detail=False))

    def local_names(self) -> list[str]:
        return sorted(p.name for p in self.folder.iterdir())


@pytest.fixture
def place(tmp_path):
    with contextlib.ExitStack() as stack:
        where = Place(tmp_path, stack)
        yield where
    if "fsspec" in sys.modules:
        fs = sys.modules["fsspec"].filesystem("memory")
        if fs.exists(where.remote):
            fs.rm(where.remote, recursive=True)


@pytest.fixture(scope="module")
def gpkg(tmp_path_factory) -> bytes:
    """The town as a GeoPackage's bytes."""
    path = tmp_path_factory.mktemp("gpkg") / "town.gpkg"
    korvante.export_gis(town(), path, crs="EPSG:3857")
    return path.read_bytes()


# ---- read_gis -----------------------------------------------------------------------------------

@pytest.mark.parametrize("source, compression", [
    pytest.param(lambda p, d: p.file("town.gpkg", d), "infer", id="path"),
    pytest.param(lambda p, d: str(p.file("town.gpkg", d)), "infer", id="str path"),
    pytest.param(lambda p, d: d, "infer", id="bytes"),
    pytest.param(lambda p, d: memoryview(bytearray(d)), "infer", id="memoryview"),
    pytest.param(lambda p, d: io.BytesIO(d), "infer", id="BytesIO"),
    pytest.param(lambda p, d: p.opened("town.gpkg", d), "infer", id="open file"),
    pytest.param(lambda p, d: p.file("town.gpkg.gz", packed("gzip", d)), "infer", id=".gz"),
    pytest.param(lambda p, d: p.file("town.gpkg.BZ2", packed("bz2", d)), "infer", id=".BZ2"),
    pytest.param(lambda p, d: p.file("town.gpkg.xz", packed("xz", d)), "infer", id=".xz"),
    pytest.param(lambda p, d: p.file("town.gpkg.zst", packed("zstd", d)), "infer", id=".zst"),
    pytest.param(lambda p, d: p.opened("town.gpkg.gz", packed("gzip", d)), "infer",
                 id="open .gz file"),
    pytest.param(lambda p, d: p.url("town.gpkg", d), "infer", id="URL"),
    pytest.param(lambda p, d: p.url("town.gpkg.xz", packed("xz", d)), "infer", id="URL .xz"),
    pytest.param(lambda p, d: p.file("town.bin", packed("gzip", d)), "gzip",
                 id="path, compression named"),
    pytest.param(lambda p, d: packed("bz2", d), "bz2", id="bytes, compression named"),
    pytest.param(lambda p, d: io.BytesIO(packed("xz", d)), "xz",
                 id="BytesIO, compression named"),
    pytest.param(lambda p, d: p.file("town.gpkg.gz", d), None, id=".gz path, compression=None",
                 marks=MISNAMED),
    pytest.param(lambda p, d: p.url("town.gpkg.gz", d), None, id="URL .gz, compression=None"),
])
def test_read_gis_takes_a_file_from_anywhere(place, gpkg, source, compression):
    network = korvante.read_gis(source(place, gpkg), compression=compression)
    assert network.to_bytes() == town().to_bytes()


@pytest.mark.parametrize("name, written", [
    ("town.geojson.gz", ["town.links.geojson.gz", "town.nodes.geojson.gz"]),
    ("town.fgb.bz2", ["town.links.fgb.bz2", "town.nodes.fgb.bz2"]),
])
def test_read_gis_finds_the_pair_of_compressed_files_locally_and_at_a_url(place, name, written):
    korvante.export_gis(town(), place.folder / name, crs="EPSG:3857")
    assert place.local_names() == written
    assert korvante.read_gis(place.folder / name).to_bytes() == town().to_bytes()
    for file in written:
        place.url(file, (place.folder / file).read_bytes())
    assert korvante.read_gis(place.url(name)).to_bytes() == town().to_bytes()


@pytest.mark.parametrize("name, remote", [
    ("none.gpkg", False),
    ("none.gpkg.gz", False),
    ("none.geojson.xz", False),  # neither it nor a pair of files
    ("none.gpkg", True),
    ("none.geojson.gz", True),
])
def test_a_missing_file_is_refused_alike_local_compressed_or_remote(place, name, remote):
    source = place.url(name) if remote else str(place.folder / name)
    with pytest.raises(FileNotFoundError, match=exact(f"no file {source}")):
        korvante.read_gis(source)


@pytest.fixture(scope="module")
def two_line_layers(tmp_path_factory) -> bytes:
    """A GeoPackage's bytes: two layers of lines, neither named links."""
    import geopandas as gpd
    import pyogrio
    import shapely

    roads = gpd.GeoDataFrame({"lanes": [2]}, geometry=[shapely.LineString([(0, 0), (1, 0)])],
                             crs="EPSG:3857")
    path = tmp_path_factory.mktemp("roads") / "roads.gpkg"
    pyogrio.write_dataframe(roads, path, layer="roads")
    pyogrio.write_dataframe(roads, path, layer="more", append=True)
    return path.read_bytes()


@pytest.mark.parametrize("source, label", [
    pytest.param(lambda p, d: d, "the source", id="bytes"),
    pytest.param(lambda p, d: io.BytesIO(d), "the source", id="BytesIO"),
    pytest.param(lambda p, d: p.opened("roads.gpkg.gz", packed("gzip", d)),
                 "{folder}/roads.gpkg.gz", id="open file"),
    pytest.param(lambda p, d: p.url("roads.gpkg", d), "{remote}/roads.gpkg", id="URL"),
])
def test_a_layer_error_names_the_source(place, two_line_layers, source, label):
    label = label.format(folder=place.folder, remote=place.remote)
    with pytest.raises(ValueError, match=exact(
            f"cannot tell which layer of {label} holds the links; name it with links_layer= "
            "(its layers are 'roads', 'more')")):
        korvante.read_gis(source(place, two_line_layers))


def test_read_gis_refuses_what_is_not_a_file(tmp_path):
    with pytest.raises(TypeError, match=exact(
            "source must be a path (str or os.PathLike), a bytes-like object or a binary file "
            "object holding a GIS file, not int")):
        korvante.read_gis(12)
    (tmp_path / "town.geojson").write_text("{}")
    with open(tmp_path / "town.geojson", encoding="utf-8") as text, pytest.raises(
            TypeError, match=exact("source must be opened in binary mode (its read() gave str)")):
        korvante.read_gis(text)


# ---- export_gis ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, written", [
    ("town.gpkg.gz", {"town.gpkg.gz": "gzip"}),
    ("town.geojson.bz2", {"town.nodes.geojson.bz2": "bz2", "town.links.geojson.bz2": "bz2"}),
    ("town.FGB.xz", {"town.nodes.FGB.xz": "xz", "town.links.FGB.xz": "xz"}),
    ("town.gpkg.zst", {"town.gpkg.zst": "zstd"}),
])
def test_export_gis_compresses_by_the_extension(tmp_path, name, written):
    if "zstd" in written.values():
        pytest.importorskip("zstandard")
    files = korvante.export_gis(town(), tmp_path / name, crs="EPSG:3857")
    assert files == [tmp_path / file for file in written]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(written)
    for file, codec in written.items():
        opening = OPENINGS[Path(file).with_suffix("").suffix.lower()]
        assert unpacked(codec, (tmp_path / file).read_bytes()).startswith(opening)
    assert korvante.read_gis(tmp_path / name).to_bytes() == town().to_bytes()


@pytest.mark.parametrize("name, compression, written, codec", [
    ("town.gpkg", "gzip", ["town.gpkg"], "gzip"),
    pytest.param("town.gpkg.gz", None, ["town.gpkg.gz"], None, marks=MISNAMED),
    ("town.geojson", "xz", ["town.links.geojson", "town.nodes.geojson"], "xz"),
])
def test_export_gis_compression_overrides_the_extension(tmp_path, name, compression, written,
                                                        codec):
    korvante.export_gis(town(), tmp_path / name, crs="EPSG:3857", compression=compression)
    assert sorted(p.name for p in tmp_path.iterdir()) == written
    for file in written:
        assert unpacked(codec, (tmp_path / file).read_bytes()).startswith(
            OPENINGS[Path(name).suffixes[0]])
    read = korvante.read_gis(tmp_path / name, compression=compression)
    assert read.to_bytes() == town().to_bytes()


@pytest.mark.parametrize("name, written", [
    ("town.gpkg", ["town.gpkg"]),
    ("town.geojson.gz", ["town.links.geojson.gz", "town.nodes.geojson.gz"]),
])
def test_export_gis_to_a_url(place, name, written):
    assert korvante.export_gis(town(), place.url(name), crs="EPSG:3857") == []
    assert place.remote_names() == written
    assert place.local_names() == []
    assert korvante.read_gis(place.url(name)).to_bytes() == town().to_bytes()


@pytest.mark.parametrize("name, compression, codec", [
    (None, "infer", None),  # a BytesIO, which has no name
    (None, "xz", "xz"),
    ("town.gpkg", "infer", None),
    ("town.gpkg.gz", "infer", "gzip"),  # compressed by the file's name
    ("town.gpkg.gz", None, None),
    ("town.out", "infer", None),  # no GIS extension: still a GeoPackage
])
def test_export_gis_writes_a_geopackage_to_a_file_object(tmp_path, name, compression, codec):
    if name is None:
        target = io.BytesIO()
        assert korvante.export_gis(town(), target, compression=compression) == []
        data = target.getvalue()
    else:
        with open(tmp_path / name, "wb") as target:
            assert korvante.export_gis(town(), target, compression=compression) == []
        data = (tmp_path / name).read_bytes()
    assert unpacked(codec, data).startswith(OPENINGS[".gpkg"])
    read = korvante.read_gis(io.BytesIO(data), compression=codec)
    assert read.to_bytes() == town().to_bytes()


@pytest.mark.parametrize("name, driver", [
    ("town.geojson", "GeoJSON"),
    ("town.FGB", "FlatGeobuf"),
    ("town.geojson.gz", "GeoJSON"),
])
def test_a_file_object_cannot_take_a_format_of_two_files(tmp_path, name, driver):
    # No node coordinates: any work done before the refusal would fail on them first.
    network = korvante.Network({"N": [1, 2]}, {"A": [1], "B": [2]})
    with open(tmp_path / name, "wb") as target, pytest.raises(ValueError, match=exact(
            f"cannot export {driver} to a file object: {driver} keeps the nodes and the links "
            "in two files; give a path, or export a GeoPackage (.gpkg)")):
        korvante.export_gis(network, target)
    assert (tmp_path / name).read_bytes() == b""
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("name", ["town.gpkg", "town.geojson.gz"])
def test_a_failed_export_to_a_url_writes_nothing(place, monkeypatch, name):
    """Every file is made before any is written: a failure on the links writes no nodes."""
    fsspec = pytest.importorskip("fsspec")
    fail_links_layer(monkeypatch)
    with pytest.raises(OSError, match="disk full"):
        korvante.export_gis(town(), place.url(name))
    assert not fsspec.filesystem("memory").exists(place.remote)


def test_export_gis_refuses_what_is_not_a_target():
    with pytest.raises(TypeError, match=exact(
            "path must be a path (str or os.PathLike) or a binary file object, not bytes")):
        korvante.export_gis(town(), b"town.gpkg")


def test_a_bad_compression_is_refused_before_anything_is_written(tmp_path):
    message = "compression must be 'infer', None, 'gzip', 'bz2', 'xz' or 'zstd' (got 'zip')"
    with pytest.raises(ValueError, match=exact(message)):
        korvante.export_gis(town(), tmp_path / "town.gpkg", compression="zip")
    with pytest.raises(ValueError, match=exact(message)):
        korvante.export_gis(town(), io.BytesIO(), compression="zip")
    assert list(tmp_path.iterdir()) == []


# ---- optional libraries -------------------------------------------------------------------------

@pytest.mark.parametrize("module, extra, target", [
    ("zstandard", "zstd", lambda p: p.folder / "town.gpkg.zst"),
    ("zstandard", "zstd", lambda p: io.BytesIO()),
    ("fsspec", "remote", lambda p: f"{p.remote}/town.gpkg"),
])
def test_an_export_without_its_library_names_the_extra_and_writes_nothing(
        place, monkeypatch, module, extra, target):
    written = target(place)
    compression = "zstd" if isinstance(written, io.BytesIO) else "infer"
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=f"pip install 'korvante\\[{extra}\\]'"):
        korvante.export_gis(town(), written, compression=compression)
    assert place.local_names() == []
    if isinstance(written, io.BytesIO):
        assert written.getvalue() == b""


@pytest.mark.parametrize("module, extra, source", [
    ("zstandard", "zstd", lambda p: p.file("town.gpkg.zst", b"(zstd bytes)")),
    ("fsspec", "remote", lambda p: f"{p.remote}/town.gpkg"),
])
def test_a_read_without_its_library_names_the_extra(place, monkeypatch, module, extra, source):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=f"pip install 'korvante\\[{extra}\\]'"):
        korvante.read_gis(source(place))


def test_the_command_imports_a_gis_file_from_a_url(place, gpkg, tmp_path):
    from korvante._cli.main import main

    url = place.url("town.gpkg.gz", gzip.compress(gpkg))
    assert main(["import", url, str(tmp_path / "town.net")]) == 0
    assert korvante.read_network(tmp_path / "town.net").equals(korvante.read_gis(io.BytesIO(gpkg)))
