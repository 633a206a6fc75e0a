"""The command speaks its own language: options named as options, files that are not network
files said to be so, header values on import, several files, one output whatever is installed."""

import ast
import json
import re
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest

import korvante
from clirun import run, town
from korvante._cli import common, main as cli_main
from korvante._io import exact_csv

SOURCES = Path(korvante.__file__).parent
# A keyword argument as a message of the package names it: "x=", "null_to_nan=True".
KEYWORD = re.compile(r"\b([a-z][a-z0-9_]*)=")
# Keywords that the package's messages name but that no command can meet: each with the reason.
PYTHON_ONLY = {
    "overwrite": "to_gmns, which the command calls with overwrite=True after its own --force",
    "weight": "routing, which the command does not do",
    "polygon": "subnetwork's choice of one selection, which subset's options already make",
    "start": "Network.renumber's first number; the command numbers from 1",
}


def all_options():
    parser = cli_main.build_parser()
    commands = next(a for a in parser._actions if a.dest == "command").choices
    return {name for command in commands.values() for action in command._actions
            for name in action.option_strings}


def messages(tree):
    """The raise statements and warnings.warn calls of a module: where its messages are."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Raise) or (
                isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "warn"):
            yield node


def message_keywords():
    """Every keyword named in the text of a message the package raises or warns."""
    found = {}
    for path in sorted(SOURCES.rglob("*.py")):
        for message in messages(ast.parse(path.read_text(encoding="utf-8"))):
            for node in ast.walk(message):
                if isinstance(node, ast.Constant) and isinstance(node.value, str):
                    for name in KEYWORD.findall(node.value):
                        found.setdefault(name, f"{path.relative_to(SOURCES)}:{node.lineno}")
    return found


def test_every_keyword_a_message_names_is_an_option_of_the_command():
    options = all_options()
    python_only = {name: where for name, where in message_keywords().items()
                   if "--" + name.replace("_", "-") not in options and name not in PYTHON_ONLY}
    assert python_only == {}


@pytest.mark.parametrize("message, options, shown", [
    ("no node coordinates found; name them with x= and y=", {"--x", "--y"},
     "no node coordinates found; name them with --x and --y"),
    ("x='lon' is not a node field", {"--x"}, "--x 'lon' is not a node field"),
    ("a null in row 3; pass null_to_nan=True to read it as NaN", {"--null-to-nan"},
     "a null in row 3; pass --null-to-nan to read it as NaN"),
    ("name another with node_id=", {"--node-id"}, "name another with --node-id"),
    ("(atol=0.5, rtol=0.01)", {"--atol", "--rtol"}, "(--atol 0.5, --rtol 0.01)"),
    ("name another with node_id=", set(), "name another with node_id="),  # no such option
])
def test_keywords_become_the_options_of_the_command(message, options, shown):
    assert common.for_shell(message, options) == shown


@pytest.fixture
def plain_folder(tmp_path):
    """A folder of tables as another tool writes them, without korvante.json."""
    folder = tmp_path / "other"
    folder.mkdir()
    (folder / "nodes.csv").write_text("N,x,y\n1,0,0\n2,1,0\n3,1,1\n")
    (folder / "links.csv").write_text("A,B,lanes\n1,2,1\n2,3,2\n")
    return folder


def test_messages_of_the_command_name_its_options(tmp_path, plain_folder):
    nocoord = tmp_path / "nocoord.net"
    korvante.Network({"N": [1, 2]}, {"A": [1], "B": [2]}).write(nocoord)
    pytest.importorskip("matplotlib")
    done = run("plot", nocoord, "-o", tmp_path / "a.png")
    assert (done.status, done.err) == (2, (
        f"korvante: error: {nocoord}: no node coordinates found: the node table has no numeric "
        "fields named X/Y, XCOORD/YCOORD, X_COORD/Y_COORD, LON/LAT or LONGITUDE/LATITUDE (in "
        "any case); name them with --x and --y\n"))
    town_file = tmp_path / "town.net"
    town().write(town_file)
    done = run("plot", town_file, "-o", tmp_path / "a.png", "--x", "name")
    assert done.err.startswith("korvante: error: ") and "--x 'name' is not a numeric node " \
        "field" in done.err
    assert not (tmp_path / "a.png").exists()


def test_import_messages_name_its_options(tmp_path):
    folder = tmp_path / "keyed"
    folder.mkdir()
    (folder / "nodes.csv").write_text("key,x\n1,0\n2,1\n")
    (folder / "links.csv").write_text("A,B\n1,2\n")
    done = run("import", folder, tmp_path / "k.net")
    assert done.status == 2 and done.err.endswith("; name it with --node-id\n"), done.err
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa

    folder = tmp_path / "nulls"
    folder.mkdir()
    pq.write_table(pa.table({"N": [1, 2], "x": [0.5, None]}), folder / "nodes.parquet")
    pq.write_table(pa.table({"A": [1], "B": [2]}), folder / "links.parquet")
    done = run("import", folder, tmp_path / "n.net")
    assert done.status == 2 and "row 1; pass --null-to-nan to " in done.err, done.err
    assert run("import", folder, tmp_path / "n.net", "--null-to-nan").status == 0
    assert np.isnan(korvante.read_nodes(tmp_path / "n.net", output="numpy")["x"][1])
    pq.write_table(pa.table({"A": [1], "B": [2], "name": pa.array([None], pa.string())}),
                   folder / "links.parquet")
    done = run("import", folder, tmp_path / "e.net", "--null-to-nan")
    assert done.status == 2 and "row 0; pass --null-to-empty to " in done.err, done.err
    assert run("import", folder, tmp_path / "e.net", "--null-to-nan", "--null-to-empty").status == 0
    assert korvante.read_links(tmp_path / "e.net", output="numpy")["name"].tolist() == [""]


@pytest.mark.parametrize("content, shown", [
    (b"node,x,y\n1,151.2,-33.8\n", "it begins with 'node,x,y…'"),
    (b"A,B\n1,2\n", "it begins with 'A,B…'"),
    (b"", "it is empty"),
    (b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "it begins with '\ufffdPNG…'"),
])
def test_a_file_that_is_not_a_network_file_is_said_to_be_one(tmp_path, content, shown):
    path = tmp_path / "f.csv"
    path.write_bytes(content)
    for command in ("info", "head", "validate"):
        done = run(command, path.name, cwd=tmp_path)
        assert (done.status, done.err) == (
            2, f"korvante: error: f.csv: not a network file ({shown})\n"), command


def test_a_damaged_network_file_keeps_the_engine_error(tmp_path):
    path = tmp_path / "cut.net"
    town().write(path)
    path.write_bytes(path.read_bytes()[:6])  # the banner record's length, then two bytes of it
    done = run("info", path.name, cwd=tmp_path)
    assert done.status == 2 and done.err.startswith(
        "korvante: error: cut.net: unexpected_eof at byte offset 4")


def test_import_sets_the_header_values(tmp_path, plain_folder):
    out = tmp_path / "other.net"
    done = run("import", plain_folder, out, "--zones", "3264", "--banner", "NET Sydney 2026",
               "--run-id", "BASE", "--left-drive")
    assert done.status == 0, done.err
    info = korvante.read_info(out)
    assert (info.zones, info.banner, info.run_id, info.left_drive) == (
        3264, "NET Sydney 2026", "BASE", True)
    # Given values replace those of korvante.json; the others stay.
    folder = tmp_path / "exported"
    assert run("export", out, folder, "--format", "csv").status == 0
    again = tmp_path / "again.net"
    assert run("import", folder, again, "--zones", "12", "--no-left-drive").status == 0
    info = korvante.read_info(again)
    assert (info.zones, info.banner, info.run_id, info.left_drive) == (
        12, "NET Sydney 2026", "BASE", False)
    bad = run("import", plain_folder, tmp_path / "x.net", "--zones", "-1")
    assert bad.status == 2 and "the zone count must be 0 or more (got -1)" in bad.err


def test_from_gmns_sets_the_header_values(tmp_path):
    korvante.to_gmns(town(), tmp_path / "g")
    network = korvante.from_gmns(tmp_path / "g", zones=7, run_id="R2")
    assert (network.zones, network.run_id, network.banner) == (7, "R2", "NET Town")


def test_diff_shows_old_and_new_header_values(tmp_path):
    a, b = tmp_path / "a.net", tmp_path / "b.net"
    town().write(a)
    town(zones=3264, run_id="SCENARIO").write(b)
    done = run("diff", a, b)
    assert done.status == 1
    assert done.out.splitlines()[:2] == [
        "differences found", "  header: run_id 'KORVANTE' → 'SCENARIO', zones 2 → 3264"]
    assert run("diff", a, a).out.startswith("no differences\n")
    assert repr(korvante.diff(a, a)).startswith("korvante.NetworkDiff: no differences\n")
    assert run("diff", a, b, "--rtol", "0.01").out.startswith(
        "differences found (--atol 0, --rtol 0.01)\n")


def test_info_shows_every_readable_file_then_the_errors(tmp_path):
    good = tmp_path / "good.net"
    town().write(good)
    done = run("info", "good.net", "missing.net", "good.net", cwd=tmp_path)
    assert done.status == 2
    assert [line.split()[0] for line in done.out.splitlines()] == ["file", "good.net", "good.net"]
    assert done.err == ("korvante: error: missing.net: I/O error: No such file or directory "
                        "(os error 2)\n")
    listed = json.loads(run("info", "missing.net", "good.net", "--json", cwd=tmp_path).out)
    assert [entry["file"] for entry in listed] == ["good.net"]


def test_head_keeps_the_order_of_the_columns_asked_for(tmp_path):
    path = tmp_path / "town.net"
    town().write(path)
    done = run("head", path, "--nodes", "--columns", "y,name,x", "-n", "1")
    assert done.out.splitlines()[0].split() == ["N", "y", "name", "x"]
    assert done.out.splitlines()[2].split() == ["1", "0.0", "Depot", "0.0"]


def test_plot_options_and_title(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    path = tmp_path / "town.net"
    town().write(path)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["plot", "town.net", "-o", "a.png", "--column", "length"]) == 0
    assert plt.gcf().axes[0].get_title() == "town.net\nNET Town"
    plt.close("all")
    assert cli_main.main(["plot", "town.net", "-o", "b.png", "--column", "length", "--vmin", "0",
                      "--vmax", "1.2", "--cmap", "magma", "--title", "Town"]) == 0
    axes, bar = plt.gcf().axes
    assert axes.get_title() == "Town" and bar.get_ylim() == (0.0, 1.2)
    assert bar.collections or bar.images  # the bar drew with the given range
    plt.close("all")
    done = run("plot", path, "-o", tmp_path / "c.png", "--cmap", "nope")
    assert (done.status, done.err) == (2, "korvante: error: --cmap: 'nope' is not a matplotlib "
                                          "colormap (for example viridis, plasma, magma, "
                                          "cividis, tab10)\n")


@pytest.mark.parametrize("values, vmin, vmax, expected", [
    # One extreme link does not give every other link the same colour.
    (np.r_[np.linspace(0.0, 100.0, 1001), 33600.0], None, None, (2.0, 98.0)),
    # Where the percentiles meet, the whole range.
    (np.r_[np.full(99, 5.0), 0.0, 9.0], None, None, (0.0, 9.0)),
    (np.linspace(0.0, 100.0, 1001), 10.0, None, (10.0, 98.0)),
    (np.zeros(0), None, None, (None, None)),
])
def test_the_default_colour_range_is_robust(values, vmin, vmax, expected):
    from korvante._draw.colours import value_range

    low, high = value_range(values, vmin, vmax)
    if expected[0] is None:
        assert (low, high) == expected
    else:
        assert (low, high) == pytest.approx(expected, abs=0.2)


@pytest.mark.parametrize("capacity, options, extend", [
    (np.r_[np.linspace(600.0, 2000.0, 99), 33600.0], {}, "both"),
    (np.r_[np.full(99, 900.0), 1800.0], {}, "neither"),  # the percentiles meet: the whole range
    # One end given at the least or the greatest value: only the other end is open.
    (np.linspace(600.0, 2000.0, 100), {"vmin": 1000.0, "vmax": 2000.0}, "min"),
    (np.linspace(600.0, 2000.0, 100), {"vmin": 600.0, "vmax": 1500.0}, "max"),
])
def test_plot_marks_open_ends_of_the_colour_bar(capacity, options, extend):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    count = len(capacity)
    network = korvante.Network(
        {"N": np.arange(1, count + 2), "x": np.arange(count + 1.0), "y": np.zeros(count + 1)},
        {"A": np.arange(1, count + 1), "B": np.arange(2, count + 2), "capacity": capacity})
    bar = korvante.plot(network, "capacity", **options).figure.axes[1]
    # matplotlib keeps a colour bar's own object on its axes only under this private name.
    assert bar._colorbar.extend == extend
    if extend == "both":
        assert bar.get_ylim()[1] < 2000.0  # the 98th percentile, not 33,600
    plt.close("all")


@pytest.mark.parametrize("nan", [float("nan"), -float("nan")])
def test_one_csv_output_whatever_is_installed(tmp_path, nan):
    pa = pytest.importorskip("pyarrow")
    table = town(links={
        "A": [1, 2, 3, 4], "B": [2, 3, 4, 1],
        "v": [1e-7, 1.5e10, -0.0, nan],
        "w": [2.0**53, 1e-6, float("inf"), 123456789.25],
        "street": ['say "hi", twice', "", "line\nbreak", "Straße"]}).links
    written = []
    for backend in (exact_csv.PlainCsv(), exact_csv.ArrowCsv(pa)):
        path = tmp_path / f"{type(backend).__name__}.csv"
        backend.write(str(path), table.column_names,
                      [table.column(name) for name in table.column_names])
        written.append(path.read_bytes())
    assert written[0] == written[1]
    lines = written[0].split(b"\n")
    assert lines[:3] == [b'"A","B","v","w","street"',
                         b'1,2,1e-7,9.007199254740992e+15,"say ""hi"", twice"',
                         b'2,3,1.5e+10,0.000001,""']
    assert lines[5] == (b'4,1,-nan,123456789.25,"Stra\xc3\x9fe"' if np.signbit(nan) else
                        b'4,1,nan,123456789.25,"Stra\xc3\x9fe"')


def test_one_warning_in_the_command_words(tmp_path):
    pytest.importorskip("pyogrio")
    path = tmp_path / "town.net"
    town().write(path)
    done = run("export", path, tmp_path / "out.geojson")
    assert done.status == 0
    warning = "korvante: warning: no --crs given: the outputs have no coordinate reference system\n"
    assert done.err == warning
    # Only when an output is written: not for an input that is missing or damaged.
    missing = tmp_path / "missing.net"
    done = run("export", missing, tmp_path / "none.geojson")
    assert (done.status, done.out) == (2, "")
    assert done.err == (f"korvante: error: {missing}: I/O error: No such file or directory "
                        "(os error 2)\n")
    done = run("export", missing, path, tmp_path / "several", "--format", "geojson")
    assert done.status == 2 and done.err.count(warning) == 1


def test_the_package_metadata():
    meta = metadata.metadata("korvante")
    assert meta["License-Expression"] == "MIT"
    assert meta["Description"].startswith("# korvante")
    assert any(str(f).endswith("LICENSE") for f in metadata.files("korvante"))
    assert "duckdb" in meta.get_all("Provides-Extra")
    assert any("duckdb" in r and 'extra == "duckdb"' in r for r in meta.get_all("Requires-Dist"))
