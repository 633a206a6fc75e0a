"""korvante import of other tools' folders and GIS files, korvante subset and korvante merge."""

from __future__ import annotations

import importlib.util

import pytest

import korvante
from clirun import run, town


def write_folder(folder, nodes, links):
    folder.mkdir()
    (folder / "nodes.csv").write_text(nodes, encoding="utf-8")
    (folder / "links.csv").write_text(links, encoding="utf-8")
    return folder


def test_import_of_the_sydney_folder_finds_its_id_columns(tmp_path, networks_dir):
    done = run("import", networks_dir / "Sydney", tmp_path / "sydney.net")
    assert (done.status, done.out, done.err) == (0, f"{tmp_path / 'sydney.net'}\n", "")
    assert korvante.read_network(tmp_path / "sydney.net").equals(
        korvante.read_folder(networks_dir / "Sydney"))


@pytest.mark.parametrize("options, message", [
    ([], "holds 'Depot' in row 0, which is not a node number (a whole number from 1 to "
     "2147483647); pass --renumber to number the nodes 1, 2, ... and keep these ids in the "
     "node field 'source_id'"),
    (["--node-id", "nid"], "--node-id 'nid' names no column of the nodes.csv; its columns are "
     "'stop', 'x'"),
    (["--a-node", "p"], "--a-node 'p' names no column of the links.csv; its columns are 'from', "
     "'to', 'cap'"),
])
def test_import_errors_name_the_command_options(tmp_path, options, message):
    folder = write_folder(tmp_path / "other", "stop,x\nDepot,0\nMill,1\n",
                          "from,to,cap\nDepot,Mill,100\n")
    done = run("import", folder, tmp_path / "out.net", "--node-id", "stop", *options)
    assert done.status == 2 and done.out == ""
    assert done.err.startswith("korvante: error: ") and done.err.endswith(message + "\n")
    assert not (tmp_path / "out.net").exists()
    done = run("import", folder, tmp_path / "out.net", "--node-id", "stop", "--renumber")
    assert done.status == 0, done.err
    network = korvante.read_network(tmp_path / "out.net")
    assert network.nodes["source_id"].tolist() == ["Depot", "Mill"]
    assert network.links["A"].tolist() == [1] and network.links["B"].tolist() == [2]


@pytest.mark.skipif(importlib.util.find_spec("pyogrio") is None, reason="needs pyogrio")
@pytest.mark.parametrize("name", ["town.geojson", "town.fgb.gz"])  # each a pair of files
def test_import_of_a_gis_file(tmp_path, name):
    network = town()
    korvante.export_gis(network, tmp_path / name, crs="EPSG:3857")
    done = run("import", tmp_path / name, tmp_path / "town.net")
    assert done.status == 0, done.err
    back = korvante.read_network(tmp_path / "town.net")
    assert back.nodes.equals(network.nodes) and back.links.equals(network.links)
    (tmp_path / "notes.gpkg").write_text("not a GIS file", encoding="utf-8")
    done = run("import", tmp_path / "notes.gpkg", tmp_path / "notes.net")
    assert (done.status, done.out) == (2, "")
    assert done.err.startswith(f"korvante: error: {tmp_path / 'notes.gpkg'}: ")
    assert "not recognized" in done.err and done.err.count("\n") == 1
    assert not (tmp_path / "notes.net").exists()


def test_subset_by_box_and_by_nodes(tmp_path, town_file):
    done = run("subset", town_file, tmp_path / "box.net", "--bbox", "0,0,1,0.5")
    assert (done.status, done.out) == (0, f"{tmp_path / 'box.net'}: 2 nodes, 1 links\n")
    # A box west of Greenwich (or south of the equator) begins with a minus: still a value.
    for value in ("-1,-0.5,1,0.5", "-.5,-.5,1,0.5"):
        done = run("subset", town_file, tmp_path / "west.net", "--bbox", value, "--force")
        assert done.status == 0, done.err
        assert korvante.read_network(tmp_path / "west.net").equals(
            korvante.read_network(tmp_path / "box.net"))
    (tmp_path / "nodes.txt").write_text("1\n2\n", encoding="utf-8")
    for nodes in ("1,2", str(tmp_path / "nodes.txt")):
        done = run("subset", town_file, tmp_path / "by-nodes.net", "--nodes", nodes, "--force")
        assert done.status == 0, done.err
        assert korvante.read_network(tmp_path / "by-nodes.net").equals(
            korvante.read_network(tmp_path / "box.net"))
    done = run("subset", town_file, tmp_path / "touching.net", "--nodes", "1",
               "--keep", "touching")
    touching = korvante.read_network(tmp_path / "touching.net")
    assert touching.nodes["N"].tolist() == [1, 2, 4]
    assert touching.links["A"].tolist() == [1, 4] and touching.links["B"].tolist() == [2, 1]
    assert touching.banner == "NET Town"


@pytest.mark.parametrize("options, message", [
    (["--bbox", "0,0,1"], "argument --bbox: --bbox must be four numbers X0,Y0,X1,Y1 (got "
     "'0,0,1') (see: korvante subset --help)"),
    (["--bbox", "0,0,1,1", "--nodes", "1"], "argument --nodes: not allowed with argument --bbox "
     "(see: korvante subset --help)"),
    ([], "one of the arguments --bbox --nodes is required (see: korvante subset --help)"),
    (["--nodes", "1,x"], "--nodes must be node numbers or a file of them (found 'x')"),
    (["--nodes", "1,9"], "--nodes names 9, which is not a node number of the network (1 such in "
     "all)"),
    (["--bbox", "5,5,6,6"], "town.net: the subset holds no link (its nodes lie within --bbox "
     "0,0,1,1); nothing written"),
    (["--nodes", "1"], "town.net: the subset holds no link; nothing written"),
])
def test_subset_errors(tmp_path, town_file, options, message):
    done = run("subset", town_file, tmp_path / "out.net", *options)
    assert (done.status, done.out) == (2, "")
    assert done.err.startswith("korvante: error: ") and done.err.endswith(message + "\n")
    assert not (tmp_path / "out.net").exists()


def test_merge_refuses_a_conflict_unless_told_which_wins(tmp_path, town_file):
    other = town(nodes={"N": [4, 5], "x": [9.0, 2.0], "y": [1.0, 2.0],
                       "name": ["Station", "Farm"]},
                 links={"A": [4], "B": [5], "length": [3.0], "street": ["Farm Lane"]})
    other.write(tmp_path / "other.net")
    out = tmp_path / "merged.net"
    done = run("merge", town_file, tmp_path / "other.net", out)
    assert (done.status, done.out) == (2, "")
    assert done.err == ("korvante: error: the node N=4 is in both networks with different values "
                        "of 'x' (0.0 in base, 9.0 in other); pass --on-conflict 'first' to keep "
                        "the base's values or 'last' to take the other's\n")
    assert not out.exists()
    done = run("merge", town_file, tmp_path / "other.net", out, "--on-conflict", "last")
    assert (done.status, done.out) == (0, f"{out}: 5 nodes, 5 links\n")
    merged = korvante.read_network(out)
    assert merged.nodes["x"].tolist() == [0.0, 1.0, 1.0, 9.0, 2.0]
    done = run("merge", town_file, tmp_path / "other.net", out, "--on-conflict", "first")
    assert done.err == f"korvante: error: {out} exists; pass --force to replace it\n"


def test_renumber(tmp_path, town_file):
    # The town's two zones keep their numbers; the other nodes start where asked.
    out, table = tmp_path / "new.net", tmp_path / "numbers.csv"
    done = run("renumber", town_file, out, "--start", "10", "--table", table)
    assert (done.status, done.err) == (0, "")
    assert done.out == f"{out}: 2 of 4 nodes renumbered\n{table}\n"
    renumbered = korvante.read_network(out)
    assert renumbered.nodes["N"].tolist() == [1, 2, 10, 11] and renumbered.zones == 2
    assert renumbered.links["A"].tolist() == [1, 2, 10, 11]
    assert table.read_text().splitlines() == ['"old","new"', "1,1", "2,2", "3,10", "4,11"]
    # The table turned round numbers them back.
    (tmp_path / "back.csv").write_text("new,old\n" + "".join(
        f"{line.split(',')[1]},{line.split(',')[0]}\n" for line in
        table.read_text().splitlines()[1:]))
    done = run("renumber", out, tmp_path / "back.net", "--mapping", tmp_path / "back.csv")
    assert done.status == 0, done.err
    assert korvante.read_network(tmp_path / "back.net").equals(korvante.read_network(town_file))


@pytest.mark.parametrize("options, message", [
    (["--start", "2"], "town.net: --start 2 would number nodes among the zones 1 to 2, which "
     "keep their numbers; start at 3 or above"),
    (["--start", "5", "--mapping", "m.csv"], "--start numbers the nodes in order, --mapping as "
     "it says: give one"),
    (["--mapping", "m.csv"], "m.csv: line 2 is not two node numbers, old and new ('3')"),
])
def test_renumber_errors(tmp_path, town_file, options, message):
    (tmp_path / "m.csv").write_text("old,new\n3\n")
    done = run("renumber", town_file, tmp_path / "out.net", *options, cwd=tmp_path)
    assert (done.status, done.out) == (2, "")
    assert done.err == f"korvante: error: {message}\n".replace("town.net", str(town_file))
    assert not (tmp_path / "out.net").exists()
