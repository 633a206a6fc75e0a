"""The example program runs end to end, on the synthetic city and on a folder of CSV tables."""

import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def run_demo(*args):
    return subprocess.run([sys.executable, str(DEMO), *args], capture_output=True, text=True,
                          timeout=120)


def test_synthetic_city(tmp_path):
    output = tmp_path / "city.net"
    done = run_demo("--links", "500", "--seed", "3", "--output", str(output))
    assert done.returncode == 0, done.stderr
    assert "synthetic city, 500 links requested, seed 3" in done.stdout
    assert "Read and written again: the same bytes as the file." in done.stdout
    assert f"File      {output}  (" in done.stdout and "Lookup    speeds all zero" not in done.stdout
    assert output.stat().st_size > 0


def test_csv_folder(tmp_path):
    (tmp_path / "nodes.csv").write_text("node,x,y\n1,0.5,2\n2,1.25,3\n3,4,5\n")
    (tmp_path / "links.csv").write_text("a,b,capacity,name\n1,2,900,Main St\n2,3,1800,\n")
    done = run_demo(str(tmp_path), "--column", "capacity")
    assert done.returncode == 0, done.stderr
    assert "Nodes     3 rows: x, y" in done.stdout
    assert "Links     2 rows: capacity, name (string, max 7 bytes)" in done.stdout
    assert "links.capacity: min 900.000  mean 1,350.000  median 1,350.000  max 1,800.000" \
        in done.stdout
    assert "links.name: 50.0% of rows filled; e.g. 'Main St'" in done.stdout
    # CSV tables have no lookup tables, and the file the demo wrote is gone when it ends.
    assert "Lookup    speeds all zero (unset), capacities all zero (unset)" in done.stdout
    assert "File      a temporary file, removed at the end" in done.stdout


def test_bad_arguments(tmp_path):
    done = run_demo(str(tmp_path))
    assert done.returncode == 2
    assert "has no nodes.csv and no links.csv" in done.stderr
