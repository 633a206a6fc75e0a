"""korvante validate with --rules, --near and --checks, and korvante view --findings."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from clirun import Done, run, town

SCIPY_WARNING = (
    "korvante: warning: checking disconnected, zone-unreachable and near-nodes needs the "
    "optional dependency 'scipy', which is not installed; install it with: pip install "
    "'korvante[graph]'; validate() leaves those checks out\n")
RULES = [{"table": "links", "field": "length", "max": 1.6, "name": "short streets"},
         {"table": "links", "field": "street", "allowed": ["High Street", "Bridge Road"],
          "where": {"length": [1.0]}}]


@pytest.fixture
def trap(tmp_path):
    """The town's ring with a spur into node 5, which has no way out, and zones 1 to 6 (zone 5
    is that node; 6 is no node)."""
    path = tmp_path / "trap.net"
    town(nodes={"N": [1, 2, 3, 4, 5], "x": [0.0, 1.0, 1.0, 0.0, 2.0],
                "y": [0.0, 0.0, 1.0, 1.0, 0.0]},
         links={"A": [1, 2, 3, 4, 2], "B": [2, 3, 4, 1, 5], "length": [1.0, 1.5, 1.0, 2.0, 1.0],
                "street": ["High Street", "", "Bridge Road", "", "Spur"]},
         zones=6).write(path)
    return path


@pytest.fixture
def rules(tmp_path):
    path = tmp_path / "rules.json"
    path.write_text(json.dumps(RULES), encoding="utf-8")
    return path


def test_rules_near_and_checks(town_file, trap, rules):
    done = run("validate", town_file, trap, "--rules", rules, "--checks",
               "no-way-out,zone-missing,rule", "-j", "1")
    assert (done.status, done.err) == (1, "")
    assert done.out.splitlines() == [
        f"{town_file}: 1 finding",
        '  rule: 1 link breaks the rule "short streets" ("length" at most 1.6): row 3 (A=4, B=1)',
        f"{trap}: 4 findings",
        "  no-way-out: 1 node that links enter and none leave: row 4 (N=5)",
        "  zone-missing: 1 zone number of 1 to 6 is no node: 6",
        '  rule: 1 link breaks the rule "short streets" ("length" at most 1.6): row 3 (A=4, B=1)',
        '  rule: 1 link breaks rules[1] ("street" one of "High Street", "Bridge Road" where '
        '"length" is 1): row 4 (A=2, B=5)',
    ]
    sound = run("validate", town_file, "--checks", "no-way-out,zone-missing")
    assert (sound.status, sound.out) == (0, f"{town_file}: no findings\n")


def test_near_in_the_coordinates_units(town_file):
    pytest.importorskip("scipy")
    # The town's nodes are 1 apart: not closer than 1, but closer than 1.5.
    assert run("validate", town_file, "--checks", "near-nodes").status == 0
    done = run("validate", town_file, "--checks", "near-nodes", "--near", "1.5")
    assert done.status == 1
    assert done.out.splitlines()[1] == (
        '  near-nodes: 4 nodes closer than 1.5 to another node (in the units of "x" and "y"): '
        "rows 0 (N=1), 1 (N=2), 2 (N=3), 3 (N=4)")


def test_every_check_by_default(trap):
    pytest.importorskip("scipy")
    done = run("validate", trap, "--json")
    (report,) = json.loads(done.out)
    assert done.status == 1 and done.err == ""
    assert [(f["code"], f["rows"], f["count"]) for f in report["findings"]] == [
        ("disconnected", [4], 1), ("no-way-out", [4], 1), ("zone-missing", [], 1),
        ("zone-unreachable", [4], 1)]
    assert report["findings"][2]["keys"] == {"N": [6]}


def without_scipy(tmp_path, *args):
    """The command where importing SciPy fails, as in an install without the graph extra."""
    fake = tmp_path / "no-scipy" / "scipy"
    fake.mkdir(parents=True, exist_ok=True)
    (fake / "__init__.py").write_text("raise ImportError('no scipy here')\n")
    path = os.pathsep.join([str(fake.parent), os.environ.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-m", "korvante", *map(str, args)], timeout=120,
                          capture_output=True, text=True, env={**os.environ, "PYTHONPATH": path})
    return Done(done.returncode, done.stdout, done.stderr)


def test_without_scipy_its_checks_are_left_out_once_said(tmp_path, town_file, trap):
    done = without_scipy(tmp_path, "validate", town_file, trap, "-j", "2")
    assert done.status == 1
    assert done.err == SCIPY_WARNING
    assert [line.split(":")[0] for line in done.out.splitlines()] == [
        str(town_file), str(trap), "  no-way-out", "  zone-missing"]
    asked = without_scipy(tmp_path, "validate", trap, "--checks", "near-nodes")
    assert asked.status == 2 and asked.err.startswith(
        f"korvante: error: {trap}: checking near-nodes needs the optional dependency 'scipy'")


@pytest.mark.parametrize("content, args, message", [
    ("[{'table': 'links'}]", [], "{rules}: not a JSON file: Expecting property name enclosed in "
                                 "double quotes: line 1 column 3 (char 2)"),
    ('[{"table": "links", "field": "length", "maximum": 3}]', [],
     "{rules}: rules[0] has an unknown key 'maximum'; a rule's keys are name, table, field, "
     "min, max, allowed, required, where"),
    (None, ["--checks", "self-loop,loops"],
     "--checks: 'loops' is not a check; the checks are empty-table,"),
    (None, ["--checks", ","], "--checks names no check"),
])
def test_mistakes_are_one_line(town_file, rules, content, args, message):
    if content is not None:
        rules.write_text(content, encoding="utf-8")
    done = run("validate", town_file, "--rules", rules, *args)
    assert (done.status, done.out) == (2, "")
    assert done.err.startswith(f"korvante: error: {message.format(rules=rules)}")
    assert done.err.count("\n") == 1


def test_a_rule_of_a_missing_field_fails_that_file_only(tmp_path, town_file):
    other = tmp_path / "bare.net"
    town(links={"A": [1, 2, 3, 4], "B": [2, 3, 4, 1]}).write(other)
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([{"table": "links", "field": "length", "min": 0}]))
    done = run("validate", other, town_file, "--rules", rules, "--checks", "rule")
    assert done.status == 2
    assert done.err == (f'korvante: error: {other}: rules[0]: the link table has no field '
                        f'"length"; its fields are "A", "B"\n')
    assert done.out == f"{town_file}: no findings\n"


@pytest.mark.parametrize("near", ["0", "-2", "nan", "inf", "far"])
def test_near_must_be_a_distance(town_file, near):
    done = run("validate", town_file, "--near", near)
    assert done.status == 2 and done.err.startswith("korvante: error: argument --near: ")


# ---- the map ------------------------------------------------------------------------------------

def test_view_findings(tmp_path, trap, rules):
    out = tmp_path / "findings.html"
    done = run("view", trap, "--findings", "--rules", rules, "-o", out)
    assert (done.status, done.out) == (0, f"{out}\n")
    assert done.err == ("" if importlib.util.find_spec("scipy") else SCIPY_WARNING)
    page = out.read_text(encoding="utf-8")
    data = json.loads(page.split('id="korvante-data">', 1)[1].split("</script>", 1)[0])
    legend = {item["label"]: item["count"] for item in data["legend"]["items"]}
    assert legend["no-way-out"] == 1 and legend["rule"] == 2 and legend["zone-missing"] == 1
    assert data["legend"]["title"] == "findings"


@pytest.mark.parametrize("args, message", [
    (["--rules", "rules.json"], "--rules and --near go with --findings"),
    (["--near", "3"], "--rules and --near go with --findings"),
    (["--findings", "--column", "length"], "--findings maps one FILE, without --column or "
                                           "--patch"),
    (["{trap}", "--findings"], "--findings maps one FILE, without --column or --patch"),
])
def test_view_findings_mistakes(tmp_path, trap, args, message):
    done = run("view", trap, *[arg.format(trap=trap) for arg in args], "-o", tmp_path / "x.html")
    assert (done.status, done.err) == (2, f"korvante: error: {message}\n")
    assert not (tmp_path / "x.html").exists()
