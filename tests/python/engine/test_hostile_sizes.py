"""Files that announce more than they hold, read in a fresh interpreter whose peak resident
memory is measured: each is refused or read with memory in proportion to its real size.

Run with -s to see the figures.
"""

import json
import os
import subprocess
import sys

import pytest

import _korvante as k
from netimage import NetworkImage, record, row, string
from procmem import under_address_sanitizer

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20

# Reads the file one way after the interpreter has settled, and prints the outcome with the
# peak resident memory the read added (VmHWM after it, less VmRSS before it).
MEASURE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import numpy  # loaded by the first array the module makes: not part of any read's figure
import _korvante as k
from procmem import reset_peak, status_kib

path, how = sys.argv[2], sys.argv[3]
with open(path, "rb") as f:
    data = f.read() if how.endswith("from_bytes") else None
read = {
    "open": lambda: k._NetworkCore.open(path),
    "from_bytes": lambda: k._NetworkCore.from_bytes(data),
    "info.open": lambda: k.NetworkInfoResult.open(path),
    "info.from_bytes": lambda: k.NetworkInfoResult.from_bytes(data),
}[how]
reset_peak()
before = status_kib("VmRSS")
try:
    network = read()
    outcome = {"rows": [network.node_row_count, network.link_row_count]}
except Exception as error:
    outcome = {"error": type(error).__name__, "kind": error.kind, "offset": error.offset,
               "message": str(error)}
outcome["growth"] = (status_kib("VmHWM") - before) * 1024
print(json.dumps(outcome))
"""


def measured_read(path, how):
    done = subprocess.run([sys.executable, "-c", MEASURE, TESTS_DIR, str(path), how],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def check_growth(path, how, outcome, factor):
    """Prints the figure and, outside the sanitizer run, bounds it by the file's size."""
    size = os.path.getsize(path)
    limit = factor * size + 16 * MiB
    print(f"\n{path.name} ({size / MiB:.2f} MiB) via {how}: peak growth "
          f"{outcome['growth'] / MiB:.1f} MiB (limit {limit / MiB:.1f} MiB)")
    if not under_address_sanitizer():
        assert outcome["growth"] <= limit


def four_gb_record(tmp_path):
    """A 100-byte file whose first record declares 4294967295 bytes."""
    path = tmp_path / "record_4gb.net"
    path.write_bytes(b"\xff\xff\xff\xff" + b"NET x\n\0" + bytes(89))
    return path


def wide_rows_counted_4294967295(tmp_path):
    """20000 numeric node fields, 30 rows of 32767 bytes, and NodeRecs 4294967295: a count
    taken at its word would reserve room for a million rows in each of the 20000 columns."""
    image = NetworkImage()
    image.node_fields = [(f"f{i}", "numeric", None) for i in range(20000)]
    image.nodes = []
    image.node_recs = 4294967295
    records = image.records()
    filler = bytes(32767 - 1)  # every field present and 0, then bytes no field uses
    records[7] = record(b"NOD\0" + b"".join(row([bytes([n]), filler]) for n in range(1, 31)))
    path = tmp_path / "rows_4294967295.net"
    path.write_bytes(b"".join(records))
    return path


def links_counted_4294967295(tmp_path):
    image = NetworkImage()
    image.link_count = 4294967295
    path = tmp_path / "links_4294967295.net"
    path.write_bytes(image.bytes())
    return path


def full_string_rows(tmp_path, rows=1000, fields=100):
    """Every field of every row a 255-byte string: 25 MB of text."""
    image = NetworkImage()
    image.node_fields = [(f"s{i}", "string", 255) for i in range(fields)]
    image.nodes = [(n, [chr(65 + (n + i) % 26) * 255 for i in range(fields)])
                   for n in range(1, rows + 1)]
    path = tmp_path / "strings_255.net"
    path.write_bytes(image.bytes())
    return path


def longest_sub_record(tmp_path):
    """One node row of exactly 32767 bytes: the identifier, 127 strings of 255, one of 125."""
    image = NetworkImage()
    image.node_fields = [(f"s{i}", "string", 255) for i in range(128)]
    image.nodes = [(1, ["x" * 255] * 127 + ["y" * 125])]
    path = tmp_path / "sub_record_32767.net"
    path.write_bytes(image.bytes())
    return path


@pytest.mark.parametrize("how", ["open", "from_bytes", "info.open", "info.from_bytes"])
def test_record_of_4gb_in_a_100_byte_file(tmp_path, how):
    path = four_gb_record(tmp_path)
    outcome = measured_read(path, how)
    assert (outcome["error"], outcome["kind"], outcome["offset"], outcome["message"]) == (
        "KorvanteParseError", "unexpected_eof", 4, "at byte offset 4: unexpected end of file")
    check_growth(path, how, outcome, factor=1)


@pytest.mark.parametrize("how", ["open", "from_bytes"])
def test_row_count_of_4294967295_with_20000_fields(tmp_path, how):
    path = wide_rows_counted_4294967295(tmp_path)
    outcome = measured_read(path, how)
    assert (outcome["error"], outcome["kind"], outcome["message"]) == (
        "KorvanteParseError", "row_count_mismatch",
        "NOD row count mismatch: expected 4294967295, got 30")
    # 30 rows x 20000 fields of float64 really decode to 4.6 MiB before the count fails.
    check_growth(path, how, outcome, factor=8)


@pytest.mark.parametrize("how", ["open", "info.open"])
def test_link_count_of_4294967295(tmp_path, how):
    path = links_counted_4294967295(tmp_path)
    outcome = measured_read(path, how)
    if how == "open":
        assert (outcome["kind"], outcome["message"]) == (
            "row_count_mismatch", "LNK row count mismatch: expected 4294967295, got 3")
    else:  # the header-only read reports the count as announced
        assert outcome["rows"] == [3, 4294967295]
    check_growth(path, how, outcome, factor=8)


@pytest.mark.parametrize("how", ["open", "from_bytes"])
def test_widest_string_in_every_field_of_every_row(tmp_path, how):
    path = full_string_rows(tmp_path)
    outcome = measured_read(path, how)
    assert outcome["rows"] == [1000, 3]
    # The strings are as large as the file: its payload or copy, the values, and their growth.
    check_growth(path, how, outcome, factor=3)


def test_values_of_the_widest_rows_and_the_longest_sub_record(tmp_path):
    core = k._NetworkCore.open(full_string_rows(tmp_path, rows=20, fields=10))
    assert core.node_string_column("s9") == [chr(65 + (n + 9) % 26) * 255 for n in range(1, 21)]
    path = longest_sub_record(tmp_path)
    data = path.read_bytes()
    assert string("x" * 255) * 127 + string("y" * 125) in data  # and the row prefix is FF FF
    assert bytes([0xFF, 0xFF, 0x01]) + string("x" * 255) in data
    core = k._NetworkCore.from_bytes(data)
    assert core.node_string_column("s127") == ["y" * 125]
    assert core.to_bytes().count(bytes([0xFF, 0xFF, 0x01])) == 1
    assert k._NetworkCore.from_bytes(core.to_bytes()).node_string_column("s0") == ["x" * 255]
