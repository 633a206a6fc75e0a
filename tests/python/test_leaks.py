"""Every operation of the module, succeeding and failing, repeated thousands of times: the
process's resident memory stays flat, so nothing is leaked on any path."""

import gc

import pytest

import _korvante as k
from netimage import NetworkImage, parts_of
from procmem import resident_bytes, under_address_sanitizer

Core = k._NetworkCore
Info = k.NetworkInfoResult
MiB = 1 << 20


def expect_failure(call, error_type):
    try:
        call()
    except error_type:
        return
    raise AssertionError(f"{call} did not raise {error_type.__name__}")


class Operations:
    """One pass over every entry point: reads, writes, accessors, snapshots and errors."""

    def __init__(self, tmp_path):
        image = NetworkImage()
        image.nodes = image.nodes * 20  # enough rows that a leaked column would show
        image.node_recs = len(image.nodes)
        self.data = image.bytes()
        self.image = Core.from_bytes(self.data).to_bytes()
        self.path = tmp_path / "sample.net"
        self.path.write_bytes(self.data)
        self.out = tmp_path / "out.net"
        self.missing = tmp_path / "missing" / "x.net"
        self.truncated = self.data[:-20]
        records = image.records()
        records[2] = b"\x0c\x00\x00\x00PAR Zones\x00"  # a PAR without its counts
        self.bad_par = b"".join(records)

    def run(self):
        core = Core.from_bytes(self.data)
        assert Core.open(self.path).node_row_count == core.node_row_count
        self.accessors(core)
        self.writes(core)
        self.selective()
        self.info()
        self.schemas()
        self.read_errors()
        self.argument_errors(core)
        self.from_parts(self.snapshot(core))

    @staticmethod
    def accessors(core):
        core.banner, core.run_id, core.zones, core.left_drive, core.link_row_count
        core.node_schema().fields(), core.link_schema().field_names()
        core.node_ids(), core.link_a(), core.link_b(), core.speed_table(), core.capacity_table()
        core.node_numeric_column("x"), core.node_string_column("name")
        core.link_numeric_column("length"), core.link_string_column("label")
        repr(core)
        expect_failure(lambda: core.node_numeric_column("missing"), k.KorvanteValidationError)
        expect_failure(lambda: core.link_string_column("length"), k.KorvanteValidationError)

    def writes(self, core):
        core.write(self.out)
        assert core.to_bytes() == bytes(core)
        expect_failure(lambda: core.write(self.missing), k.KorvanteIoError)

    def selective(self):
        Core.from_bytes_fields(self.data, ["y", "x"], [])
        Core.open_fields(self.path, [], ["label"])
        expect_failure(lambda: Core.from_bytes_fields(self.data, ["nope"], []),
                       k.KorvanteValidationError)

    def info(self):
        for info in (Info.from_bytes(self.data), Info.open(self.path)):
            info.banner, info.node_row_count, repr(info)
            info.speed_table(), info.capacity_table(), info.node_schema(), info.link_schema()
        expect_failure(lambda: Info.from_bytes(self.data[:30]), k.KorvanteParseError)

    @staticmethod
    def schemas():
        result = Core.validate_schema([("a", "numeric"), k.FieldDef("b", "string", 9)],
                                      iter([("c", "numeric")]), "NET x", "r", 3)
        result.node_schema().find("b"), repr(result), result.banner
        expect_failure(lambda: Core.validate_schema([], [], banner="NE"), k.KorvanteParseError)
        expect_failure(lambda: k.FieldDef("x", "text"), ValueError)
        expect_failure(lambda: k.FieldDef("x", "string", 70000), OverflowError)

    def read_errors(self):
        expect_failure(lambda: Core.from_bytes(self.truncated), k.KorvanteParseError)
        expect_failure(lambda: Core.from_bytes(self.bad_par), k.KorvanteParseError)
        expect_failure(lambda: Core.open(self.missing), k.KorvanteIoError)
        expect_failure(lambda: Core.open(self.path.parent), k.KorvanteIoError)
        expect_failure(lambda: Core.open("a\0b"), k.KorvanteIoError)

    def argument_errors(self, core):
        expect_failure(lambda: Core.open(42), TypeError)
        expect_failure(lambda: Core.from_bytes("text"), TypeError)
        expect_failure(lambda: Core.from_bytes_fields(self.data, "x", []), TypeError)
        expect_failure(lambda: core.write(path="x"), TypeError)
        expect_failure(lambda: core.node_numeric_column(5), TypeError)
        expect_failure(lambda: Core.validate_schema([("a", "numeric", 1, 2)], []), TypeError)

    @staticmethod
    def snapshot(core):
        snap = core.take_snapshot()
        snap.node_ids(), snap.link_a(), snap.link_b(), snap.speed_table(), snap.capacity_table()
        snap.node_fields(), snap.link_fields(), snap.node_columns(), snap.link_columns()
        snap.banner, snap.run_id, snap.zones, snap.left_drive
        expect_failure(core.take_snapshot, RuntimeError)
        expect_failure(lambda: core.node_ids(), RuntimeError)
        expect_failure(core.to_bytes, RuntimeError)
        return snap

    def from_parts(self, snap):
        parts = parts_of(snap)
        assert Core.to_bytes_from_parts(*parts, snap.banner, snap.run_id, snap.zones,
                                        snap.left_drive) == self.image
        Core.write_from_parts(self.out, *parts, banner="NET again")
        wrong_columns = (*parts[:2], parts[2][:1], *parts[3:])
        expect_failure(lambda: Core.to_bytes_from_parts(*wrong_columns), ValueError)
        expect_failure(lambda: Core.write_from_parts(self.out, *wrong_columns), ValueError)
        expect_failure(lambda: Core.write_from_parts(self.missing, *parts), k.KorvanteIoError)
        expect_failure(lambda: Core.to_bytes_from_parts(*parts[:8]), TypeError)
        expect_failure(lambda: Core.to_bytes_from_parts(*parts, zones=-1), OverflowError)


def test_resident_memory_stays_flat(tmp_path):
    operations = Operations(tmp_path)
    sanitized = under_address_sanitizer()
    # Under the sanitizers the quarantine of freed memory grows the process by design: there
    # the passes look for memory errors on every path, and only the plain run measures.
    warm_up, measured = (20, 200) if sanitized else (300, 3000)
    for _ in range(warm_up):
        operations.run()
    gc.collect()
    before = resident_bytes()
    for _ in range(measured):
        operations.run()
    gc.collect()
    growth = resident_bytes() - before
    print(f"\n{measured} passes of every operation: resident memory {before / MiB:.1f} MiB, "
          f"then {growth / MiB:+.2f} MiB")
    if not sanitized:
        # One leaked block of 100 bytes in any of the passes' 80 calls would add 0.3 MiB.
        assert growth < MiB // 4
