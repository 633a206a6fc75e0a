"""export and import from the shell: round trips to the byte, outputs written whole or not at all."""

import dataclasses
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import _korvante
import korvante
from clirun import run, town

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "examples"))
import network_sources  # noqa: E402

FORMATS = ["csv", "parquet", "gmns"]
NEEDS = {"parquet": "pyarrow"}


def with_strings_and_nans(path):
    town(links={"A": [1, 2, 3, 4], "B": [2, 3, 4, 1], "length": [1.0, float("nan"), -0.1, 1e300],
                "street": ['say "hi", twice', "", "line\nbreak", "Straße"]}).write(path)


@pytest.mark.parametrize("format", FORMATS)
def test_export_then_import_gives_back_the_bytes(tmp_path, networks_dir, format):
    if format in NEEDS:
        pytest.importorskip(NEEDS[format])
    sources = [tmp_path / "town.net", tmp_path / "city.net"]
    with_strings_and_nans(sources[0])
    parts = network_sources.generate(2000, seed=4)
    sources[1].write_bytes(_korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts)))
    for name in ("SiouxFalls", "Sydney"):
        parts = network_sources.from_csv_folder(networks_dir / name)
        path = tmp_path / f"{name}.net"
        path.write_bytes(_korvante._NetworkCore.to_bytes_from_parts(**dataclasses.asdict(parts)))
        sources.append(path)
    # Sydney's 75 000 links take minutes under the sanitizers on a loaded machine.
    for source in sources:
        folder, back = tmp_path / f"{source.stem}-{format}", tmp_path / f"{source.stem}.back.net"
        done = run("export", source, folder, "--format", format, timeout=900)
        assert (done.status, done.out, done.err) == (0, f"{folder}\n", ""), done.err
        done = run("import", folder, back, timeout=900)
        assert (done.status, done.out) == (0, f"{back}\n"), done.err
        assert back.read_bytes() == source.read_bytes(), source.name


def cells(path):
    import csv

    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.reader(handle))


def same_numbers(texts, expected):
    values = [float(t) for t in texts]
    return all(v == e or (math.isnan(v) and math.isnan(e)) for v, e in zip(values, expected))


# The tables of with_strings_and_nans, as another program would read them from an export.
NODE_ROWS = {"N": [1, 2, 3, 4], "x": [0.0, 1.0, 1.0, 0.0], "y": [0.0, 0.0, 1.0, 1.0],
             "name": ["Depot", "Mill", "Quay", "Station"]}
LINK_ROWS = {"A": [1, 2, 3, 4], "B": [2, 3, 4, 1], "length": [1.0, math.nan, -0.1, 1e300],
             "street": ['say "hi", twice', "", "line\nbreak", "Straße"]}


def test_csv_and_parquet_folders_as_other_programs_read_them(tmp_path):
    source = tmp_path / "town.net"
    with_strings_and_nans(source)
    assert run("export", source, tmp_path / "csv", "--format", "csv").status == 0
    for file, expected in (("nodes.csv", NODE_ROWS), ("links.csv", LINK_ROWS)):
        header, *rows = cells(tmp_path / "csv" / file)
        assert header == list(expected)
        columns = dict(zip(header, zip(*rows)))
        for name, values in expected.items():
            if isinstance(values[0], str):
                assert list(columns[name]) == values, name
            else:
                assert same_numbers(columns[name], values), name
    parquet = pytest.importorskip("pyarrow.parquet")
    assert run("export", source, tmp_path / "pq", "--format", "parquet").status == 0
    for file, expected in (("nodes.parquet", NODE_ROWS), ("links.parquet", LINK_ROWS)):
        table = parquet.read_table(tmp_path / "pq" / file)
        assert table.column_names == list(expected)
        for name, values in expected.items():
            got = table.column(name).to_pylist()
            assert got == values if isinstance(values[0], str) else same_numbers(got, values)


def test_import_with_a_named_format_and_over_an_old_file(tmp_path, town_file):
    folder, target = tmp_path / "gmns", tmp_path / "back.net"
    assert run("export", town_file, folder, "--format", "gmns").status == 0
    target.write_bytes(b"old")
    done = run("import", folder, target, "--format", "csv", "--force")  # not what the folder holds
    assert done.status == 2 and "is not a korvante description of a folder of tables" in done.err
    assert target.read_bytes() == b"old"
    done = run("import", folder, target, "--format", "gmns", "--force")
    assert (done.status, done.out, done.err) == (0, f"{target}\n", "")
    assert target.read_bytes() == town_file.read_bytes()


def test_export_coordinates_and_crs(tmp_path):
    source = tmp_path / "east.net"
    town(nodes={"N": [1, 2, 3, 4], "east": [10.0, 20.0, 20.0, 10.0], "north": [5.0, 5.0, 6.0, 6.0]},
         zones=0).write(source)
    done = run("export", source, tmp_path / "g", "--format", "gmns", "--x", "east", "--y", "north")
    assert done.status == 0, done.err
    header, *rows = cells(tmp_path / "g" / "node.csv")
    assert header == ["node_id", "x_coord", "y_coord"]
    assert [[float(c) for c in row] for row in rows] == [
        [1, 10, 5], [2, 20, 5], [3, 20, 6], [4, 10, 6]]
    pytest.importorskip("pyogrio")
    done = run("export", source, tmp_path / "t.geojson", "--x", "north", "--y", "east", "--crs",
               "EPSG:3857")
    assert done.status == 0, done.err
    import json

    nodes = json.loads((tmp_path / "t.nodes.geojson").read_text(encoding="utf-8"))
    assert [f["geometry"]["coordinates"] for f in nodes["features"]] == [
        [5, 10], [5, 20], [6, 20], [6, 10]]
    assert nodes["crs"]["properties"]["name"].endswith("EPSG::3857")
    links = json.loads((tmp_path / "t.links.geojson").read_text(encoding="utf-8"))
    assert links["features"][0]["geometry"]["coordinates"] == [[5, 10], [5, 20]]


def test_format_from_the_extension(tmp_path, town_file):
    pytest.importorskip("pyarrow")
    assert run("export", town_file, tmp_path / "t.parquet").status == 0
    assert sorted(p.name for p in (tmp_path / "t.parquet").iterdir()) == [
        "korvante.json", "links.parquet", "nodes.parquet"]
    done = run("export", town_file, tmp_path / "t.xyz")
    assert done.status == 2 and "cannot tell the format of" in done.err
    # The formats are listed, folders' and GIS files' apart.
    assert "give --format (csv, parquet, gmns for a folder; gpkg, geojson, fgb for a GIS " \
           "file)" in done.err
    assert not (tmp_path / "t.xyz").exists()


@pytest.mark.parametrize("out, files", [
    ("t.gpkg", ["t.gpkg"]),
    ("t.geojson", ["t.links.geojson", "t.nodes.geojson"]),
    ("t.fgb", ["t.links.fgb", "t.nodes.fgb"]),
])
def test_gis_exports(tmp_path, town_file, out, files):
    pyogrio = pytest.importorskip("pyogrio")
    done = run("export", town_file, tmp_path / out, "--crs", "EPSG:3857")
    assert done.status == 0 and done.err == ""
    assert sorted(done.out.split()) == sorted(str(tmp_path / f) for f in files)
    features = {layer: pyogrio.read_info(tmp_path / files[0 if out.endswith("gpkg") else i],
                                         layer=layer if out.endswith("gpkg") else None)["features"]
                for i, layer in enumerate(["links", "nodes"])}
    assert features == {"links": 4, "nodes": 4}
    again = run("export", town_file, tmp_path / out)
    assert again.status == 2 and again.err.endswith("exists; pass --force to replace it\n")


@pytest.mark.parametrize("out, files", [
    ("t.gpkg.gz", ["t.gpkg.gz"]),
    ("t.geojson.xz", ["t.links.geojson.xz", "t.nodes.geojson.xz"]),
])
def test_compressed_gis_exports_read_back_as_the_plain_ones(tmp_path, town_file, out, files):
    pytest.importorskip("pyogrio")
    plain = tmp_path / ("plain" + out[1:].rsplit(".", 1)[0])
    assert run("export", town_file, plain, "--crs", "EPSG:3857").status == 0
    done = run("export", town_file, tmp_path / out, "--crs", "EPSG:3857")
    assert done.status == 0 and done.err == ""
    assert sorted(done.out.split()) == sorted(str(tmp_path / f) for f in files)
    assert korvante.read_gis(tmp_path / out).equals(korvante.read_gis(plain))


def test_only_gis_files_are_compressed(tmp_path, town_file):
    done = run("export", town_file, tmp_path / "t.csv.gz")
    assert done.status == 2 and "cannot tell the format of" in done.err
    assert not (tmp_path / "t.csv.gz").exists()


def test_outputs_are_whole_or_untouched(tmp_path, town_file):
    target = tmp_path / "out"
    assert run("export", town_file, target, "--format", "gmns").status == 0
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    done = run("export", town_file, target, "--format", "gmns", "--force", "--x", "nothing")
    assert done.status == 2 and "'nothing' is not a node field" in done.err
    assert {p.name: p.read_bytes() for p in target.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "town.net"]
    (tmp_path / "out.net").write_bytes(b"old")
    done = run("import", tmp_path / "missing-folder", tmp_path / "out.net", "--force")
    assert done.status == 2 and (tmp_path / "out.net").read_bytes() == b"old"


def test_many_files_to_one_folder(tmp_path, town_file):
    other = tmp_path / "other.net"
    with_strings_and_nans(other)
    out = tmp_path / "exports"
    done = run("export", town_file, other, out, "--format", "csv", "-j", "2")
    assert done.status == 0
    assert done.out.splitlines() == [str(out / "town"), str(out / "other")]
    assert sorted(p.name for p in (out / "other").iterdir()) == [
        "korvante.json", "links.csv", "nodes.csv"]
    assert run("export", town_file, other, out).status == 2  # several files need --format
    done = run("export", town_file, town_file, out, "--format", "csv", "--force")
    assert done.status == 2 and done.err == f"korvante: error: two files would be exported to " \
                                            f"{out / 'town'}\n"


def header(path):
    import csv

    with open(path, newline="", encoding="utf-8") as handle:
        return next(csv.reader(handle))


@pytest.mark.parametrize("options, nodes, links", [
    # --columns chooses link fields; the node table stays whole unless --node-columns says.
    (["--format", "csv", "--columns", "street"], ["N", "x", "y", "name"], ["A", "B", "street"]),
    (["--format", "csv", "--columns", "street", "--node-columns", "y"], ["N", "y"],
     ["A", "B", "street"]),
    # A GMNS (or GIS) output places its nodes by their coordinates: they always go along.
    (["--format", "gmns", "--node-columns", "name"],
     ["node_id", "x_coord", "y_coord", "zone_id", "name"],
     ["link_id", "from_node_id", "to_node_id", "directed", "length", "street"]),
    # GMNS names of the fields' own choosing.
    (["--format", "gmns", "--link-names", "length=length_km,street=name", "--node-names",
      "name=label"], ["node_id", "x_coord", "y_coord", "zone_id", "label"],
     ["link_id", "from_node_id", "to_node_id", "directed", "length_km", "name"]),
])
def test_export_of_some_fields(tmp_path, town_file, options, nodes, links):
    out = tmp_path / "lean"
    done = run("export", town_file, out, *options)
    assert done.status == 0, done.err
    gmns = "gmns" in options
    assert header(out / ("node.csv" if gmns else "nodes.csv")) == nodes
    assert header(out / ("link.csv" if gmns else "links.csv")) == links


@pytest.mark.parametrize("options, message", [
    (["--columns", "y"], "--columns names 'y', which is not a link field; the link fields are "
     "length, street"),
    (["--node-columns", "speed"], "--node-columns names 'speed', which is not a node field; the "
     "node fields are x, y, name"),
    (["--node-columns", ","], "--node-columns names no column"),
    (["--link-names", "speed=free_speed"], "--node-names and --link-names name the columns of a "
     "GMNS export (--format gmns)"),
])
def test_export_field_errors(tmp_path, town_file, options, message):
    done = run("export", town_file, tmp_path / "x", "--format", "csv", *options)
    assert (done.status, done.err) == (2, f"korvante: error: {town_file}: {message}\n"
                                       if "which is not a" in message
                                       else f"korvante: error: {message}\n")
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("setup, message", [
    (lambda folder: None, "no such folder"),
    (lambda folder: folder.mkdir(), "holds no nodes and links tables"),
    (lambda folder: (folder.mkdir(), (folder / "nodes.csv").write_text("N,x\n1.5,1\n"),
                     (folder / "links.csv").write_text("A,B\n1,1\n")),
     "nodes.csv column 'N' holds 1.5 in row 0, which is not a node number"),
])
def test_import_errors(tmp_path, setup, message):
    folder = tmp_path / "src"
    setup(folder)
    done = run("import", folder, tmp_path / "out.net")
    assert done.status == 2 and message in done.err and len(done.err.splitlines()) == 1
    assert not (tmp_path / "out.net").exists()


def test_a_folder_another_program_wrote(tmp_path):
    """Without korvante.json, a column is numeric when every non-blank cell is a number."""
    folder = tmp_path / "src"
    folder.mkdir()
    (folder / "nodes.csv").write_text("N,x,code,note\n1,2.5,7,abc\n2,,1e3,\n3,-4,x1,9\n")
    (folder / "links.csv").write_text("A,B,lanes,kind\n1,2,2,10\n2,3,,road\n")
    done = run("import", folder, tmp_path / "out.net")
    assert done.status == 0, done.err
    network = korvante.read_network(tmp_path / "out.net")
    assert network.nodes.fields == (korvante.Field("x", "numeric"),
                                    korvante.Field("code", "string", 3),
                                    korvante.Field("note", "string", 3))
    assert network.links.fields == (korvante.Field("lanes", "numeric"),
                                    korvante.Field("kind", "string", 4))
    assert np.array_equal(network.nodes["x"], [2.5, np.nan, -4.0], equal_nan=True)
    assert network.nodes["code"].tolist() == ["7", "1e3", "x1"]
    assert network.nodes["note"].tolist() == ["abc", "", "9"]
    assert np.array_equal(network.links["lanes"], [2.0, np.nan], equal_nan=True)
    assert network.links["kind"].tolist() == ["10", "road"]


def test_a_missing_library_is_named_with_its_extra(tmp_path, town_file):
    code = ("import sys; sys.modules['pyarrow'] = None; from korvante._cli.main import main; "
            f"sys.exit(main(['export', {str(town_file)!r}, {str(tmp_path / 'x.parquet')!r}]))")
    import subprocess

    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr == ("korvante: error: this needs pyarrow, which is not installed; install "
                           "it with: pip install 'korvante[arrow]'\n")
