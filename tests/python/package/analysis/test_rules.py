"""korvante.validate(rules=...): the modeller's own rules for the values of fields."""

from __future__ import annotations

import json
import re

import numpy as np
import pytest

import korvante

NAN = np.nan


@pytest.fixture
def network():
    """Five links of three road types, and three nodes."""
    return korvante.Network(
        {"N": [1, 2, 3], "x": [0.0, 100.0, 200.0], "y": [0.0, 0.0, 0.0],
         "area": ["cbd", "suburb", "Ōtautahi"]},
        {"A": [1, 2, 2, 3, 1], "B": [2, 1, 3, 2, 3],
         "type": [1.0, 1.0, 2.0, 2.0, 3.0], "speed": [100.0, 30.0, 60.0, NAN, 140.0],
         "capacity": [4000.0, 4000.0, 1800.0, 900.0, 600.0],
         "kind": ["motorway", "motorway", "road", "roads", ""]})


def rows_of(network, rules):
    return [(f.table, f.field, f.rows.tolist())
            for f in korvante.validate(network, rules=rules, checks=["rule"])]


@pytest.mark.parametrize("rule, rows", [
    ({"min": 50}, [1, 3]),  # a NaN is outside any bound
    ({"max": 120}, [3, 4]),
    ({"min": 50, "max": 120}, [1, 3, 4]),
    ({"min": 80, "max": 130, "where": {"type": [1]}}, [1]),
    ({"min": 80, "max": 130, "where": {"type": 1}}, [1]),
    ({"min": 50, "where": {"type": [2, 3], "kind": ["roads", ""]}}, [3]),
    ({"allowed": [100, 60, 140]}, [1, 3]),
    ({"allowed": np.array([100, 60, 140]), "min": np.float64(70)}, [1, 2, 3]),
    ({"allowed": [30.0], "where": {"kind": "motorway"}}, [0]),
    ({"required": True, "max": 200}, [3]),
])
def test_rows_outside_a_rule(network, rule, rows):
    found = rows_of(network, {"table": "links", "field": "speed", **rule})
    assert found == ([("links", "speed", rows)] if rows else [])


@pytest.mark.parametrize("allowed, rows", [
    (["motorway", "road"], [3, 4]),
    (["motorway", "road", "roads", ""], []),
    (["road"], [0, 1, 3, 4]),
    (["roa", "motorways"], [0, 1, 2, 3, 4]),
])
def test_allowed_strings(network, allowed, rows):
    found = rows_of(network, {"table": "links", "field": "kind", "allowed": allowed})
    assert found == ([("links", "kind", rows)] if rows else [])


def test_rules_of_nodes_and_of_numbers(network):
    assert rows_of(network, [
        {"table": "nodes", "field": "area", "allowed": ["cbd", "Ōtautahi"]},
        {"table": "nodes", "field": "N", "max": 2},
        {"table": "links", "field": "A", "allowed": [1, 2], "where": {"kind": ["road", ""]}},
    ]) == [("nodes", "area", [1]), ("nodes", "N", [2])]


def test_messages_name_the_rule(network):
    found = korvante.validate(network, checks=["rule"], rules=[
        {"table": "links", "field": "speed", "min": 80, "max": 130.5, "where": {"type": [1, 2]}},
        {"table": "links", "field": "kind", "allowed": ["road", "motorway"], "name": "kinds"},
        {"table": "nodes", "field": "x", "max": 100, "where": {"area": ["cbd", "suburb"],
                                                              "y": 0}},
        {"table": "links", "field": "toll", "required": True},
        {"table": "links", "field": "capacity", "required": True, "min": 500},
    ])
    assert [f.message for f in found] == [
        '3 links break rules[0] ("speed" from 80 to 130.5 where "type" is 1 or 2): rows '
        "1 (A=2, B=1), 2 (A=2, B=3), 3 (A=3, B=2)",
        '2 links break the rule "kinds" ("kind" one of "road", "motorway"): rows 3 (A=3, B=2), '
        "4 (A=1, B=3)",
        'the link table has no field "toll", which rules[3] requires',
    ]
    required = found[2]
    assert (required.code, required.table, required.field, required.count) == (
        "rule", "links", "toll", 0)
    assert required.keys.column_names == ["A", "B"]


def test_rules_from_a_json_file(network, tmp_path):
    path = tmp_path / "rules.json"
    path.write_text(json.dumps([{"table": "links", "field": "speed", "max": 120},
                                {"table": "links", "field": "kind", "allowed": ["road"],
                                 "where": {"type": [2]}}]), encoding="utf-8")
    expected = [("links", "speed", [3, 4]), ("links", "kind", [3])]
    assert rows_of(network, path) == expected
    assert rows_of(network, str(path)) == expected
    path.write_text(json.dumps({"table": "links", "field": "speed", "max": 120}))
    assert rows_of(network, path) == expected[:1]


def test_a_rule_of_a_missing_field_is_an_error(network):
    with pytest.raises(ValueError, match=re.escape(
            'rules[1]: the link table has no field "sped"; its fields are "A", "B", "type", '
            '"speed", "capacity", "kind"')):
        korvante.validate(network, rules=[{"table": "links", "field": "speed", "min": 1},
                                          {"table": "links", "field": "sped", "min": 1}])
    with pytest.raises(ValueError,
                       match=re.escape('rules[0]: the node table has no field "kind"')):
        korvante.validate(network, rules={"table": "nodes", "field": "x", "min": 0,
                                          "where": {"kind": ["road"]}})
    # A field that is required, but not the fields of where.
    with pytest.raises(ValueError, match='no field "lanes"'):
        korvante.validate(network, rules={"table": "links", "field": "toll", "required": True,
                                          "where": {"lanes": [1]}})


@pytest.mark.parametrize("rules, error, message", [
    ({"table": "links", "field": "speed", "maximum": 3}, ValueError,
     "rules[0] has an unknown key 'maximum'; a rule's keys are name, table, field, min, max, "
     "allowed, required, where"),
    ({"field": "speed", "min": 3}, ValueError,
     "rules[0]: table must be 'nodes' or 'links' (got None)"),
    ({"table": "link", "field": "speed", "min": 3}, ValueError,
     "rules[0]: table must be 'nodes' or 'links' (got 'link')"),
    ({"table": "links", "field": "", "min": 3}, ValueError,
     "rules[0]: field must be the name of a field (got '')"),
    ({"table": "links", "field": "speed", "min": "3"}, ValueError,
     "rules[0]: min must be a finite number (got '3')"),
    ({"table": "links", "field": "speed", "max": True}, ValueError,
     "rules[0]: max must be a finite number (got True)"),
    ({"table": "links", "field": "speed", "max": float("inf")}, ValueError,
     "rules[0]: max must be a finite number (got inf)"),
    ({"table": "links", "field": "speed", "min": 130, "max": 80}, ValueError,
     "rules[0]: min (130) is greater than max (80)"),
    ({"table": "links", "field": "speed", "allowed": []}, ValueError,
     "rules[0]: allowed must list one value or more (got [])"),
    ({"table": "links", "field": "speed", "allowed": [1, "a"]}, ValueError,
     "rules[0]: allowed mixes numbers and strings"),
    ({"table": "links", "field": "speed", "allowed": [1, None]}, ValueError,
     "rules[0]: allowed holds None; values are finite numbers or strings"),
    ({"table": "links", "field": "speed", "required": "yes"}, ValueError,
     "rules[0]: required must be true or false (got 'yes')"),
    ({"table": "links", "field": "speed"}, ValueError,
     "rules[0] checks nothing: give it min, max, allowed or required"),
    ({"table": "links", "field": "speed", "min": 1, "where": [1]}, ValueError,
     "rules[0]: where must map field names to their values (got list)"),
    ({"table": "links", "field": "speed", "min": 1, "where": {"type": []}}, ValueError,
     "rules[0]: where 'type' must list one value or more (got [])"),
    ({"table": "links", "field": "speed", "min": 1, "name": 3}, ValueError,
     "rules[0]: name must be a str (got 3)"),
    ([{"table": "links", "field": "speed", "min": 1}, [1]], TypeError,
     "rules[1] must be a dict, not list"),
    (3, TypeError, "rules must be a dict, a list of dicts or the path of a JSON file of them, "
                   "not int"),
    # Against the network's fields.
    ({"table": "links", "field": "kind", "min": 1}, ValueError,
     'rules[0]: min and max need a numeric field, and "kind" holds strings'),
    ({"table": "links", "field": "speed", "allowed": ["fast"]}, ValueError,
     'rules[0]: the link field "speed" holds numbers, and the rule lists strings for it'),
    ({"table": "links", "field": "speed", "min": 1, "where": {"kind": [1]}}, ValueError,
     'rules[0]: the link field "kind" holds strings, and the rule lists numbers for it'),
])
def test_malformed_rules_are_refused(network, rules, error, message):
    with pytest.raises(error, match=re.escape(message)):
        korvante.validate(network, rules=rules)


def test_a_file_that_is_no_rules_is_named(network, tmp_path):
    path = tmp_path / "rules.json"
    path.write_text("[{'table': 'links'}]", encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(f"{path}: not a JSON file: Expecting property "
                                                   "name enclosed in double quotes")):
        korvante.validate(network, rules=path)
    path.write_text('[{"table": "links", "field": "speed"}]', encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(f"{path}: rules[0] checks nothing")):
        korvante.validate(network, rules=path)
    with pytest.raises(FileNotFoundError):
        korvante.validate(network, rules=tmp_path / "none.json")


@pytest.mark.parametrize("seed", range(3))
def test_string_values_match_python_membership(seed):
    rng = np.random.default_rng(seed)
    words = np.array(["", "a", "ab", "abc", "b", "ba", "road", "roads", "Ōt", "Ō", "\x00a"],
                     dtype=object)
    kinds = words[rng.integers(0, len(words), 400)].tolist()
    wanted = [str(w) for w in rng.choice(words, 4, replace=False)]
    count = len(kinds)
    network = korvante.Network({"N": [1]}, {"A": np.ones(count, dtype=np.int32),
                                            "B": np.ones(count, dtype=np.int32), "kind": kinds})
    # A slice of the table, so that the strings do not start at the beginning of their buffer.
    network = network.replace(links=network.links.slice(7))
    found = rows_of(network, {"table": "links", "field": "kind", "allowed": wanted})
    expected = [i for i, kind in enumerate(kinds[7:]) if kind not in wanted]
    assert found == ([("links", "kind", expected)] if expected else [])
