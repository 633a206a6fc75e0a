"""A small builder of network file images, record by record, and test helpers.

The builder writes the simplest valid encodings (literal runs for the lookup tables, small
integers or full float64 for numbers), independent of the module's own writer, so that reads
are tested against bytes the module did not produce.
"""

import os
import re
import struct

# Set by tests/sanitizer/pytest_sanitized.sh: the interpreter runs about ten times slower there,
# so tests whose cost is Python work (building images, generating examples) do less of it.
SANITIZED = os.environ.get("KORVANTE_SANITIZED") == "1"


def record(payload: bytes) -> bytes:
    """One framed record: the little-endian length (counting itself), then the payload."""
    return struct.pack("<I", len(payload) + 4) + payload


def number(value) -> bytes:
    """A tagged number: 0..71 as the tag itself, everything else as a full float64."""
    if isinstance(value, int) and 0 <= value <= 71:
        return bytes([value])
    return b"\x88" + struct.pack("<d", float(value))


def string(value) -> bytes:
    data = value.encode() if isinstance(value, str) else value
    if len(data) <= 62:
        return bytes([0xC0 + len(data)]) + data
    return bytes([0xFF, len(data)]) + data


def row(values) -> bytes:
    """One sub-record: the length prefix (one or two bytes), then the values."""
    body = b"".join(values)
    if len(body) < 128:
        return bytes([len(body)]) + body
    return bytes([0x80 | (len(body) >> 8), len(body) & 0xFF]) + body


def lookup_payload(tag: bytes, raw) -> bytes:
    """An SPD/CAP payload with both planes as one literal run of 891 bytes."""
    runs = b"".join(
        struct.pack("<H", 891) + bytes(plane)
        for plane in ([r & 0xFF for r in raw], [r >> 8 for r in raw])
    )
    return tag + struct.pack("<H", 5 + len(runs)) + b"\x20\x80\xc0" + runs


def schema_payload(tag: bytes, structural, fields) -> bytes:
    entries = list(structural)
    for name, field_type, max_size in fields:
        entries.append(name if field_type == "numeric" else f"{name}={max_size}")
    return tag + str(len(entries)).encode() + b"\0" + b"".join(e.encode() + b"\0" for e in entries)


class NetworkImage:
    """A network file image built from plain values; every part can be changed before bytes()."""

    def __init__(self):
        self.banner = "NET test network"
        self.run_id = "R7"
        self.zones = 3
        self.left_drive = True
        self.speed = [(i % 100) / 10 for i in range(891)]
        self.capacity = [float(i * 7 % 65536) for i in range(891)]
        self.node_fields = [("x", "numeric", None), ("y", "numeric", None), ("name", "string", 12)]
        self.nodes = [
            (1, [1.5, -2.0, "alpha"]),
            (2, [0, 0, ""]),
            (5, [3.25, 1e10, "gamma  "]),
        ]
        self.link_fields = [("length", "numeric", None), ("label", "string", 20)]
        self.links = [
            (1, 2, [10, "main"]),
            (2, 5, [0, ""]),
            (5, 1, [2.5, "back"]),
        ]
        self.node_recs = None  # PAR counts: taken from the rows unless set
        self.link_count = None

    @staticmethod
    def _values(fields, values):
        return [
            string(v) if f[1] == "string" else number(v) for f, v in zip(fields, values)
        ]

    def records(self):
        """The ten records NET .. END as separate byte strings."""
        node_recs = len(self.nodes) if self.node_recs is None else self.node_recs
        links = len(self.links) if self.link_count is None else self.link_count
        highest = max([n for n, _ in self.nodes] + [e for a, b, _ in self.links for e in (a, b)],
                      default=0)
        par = f"PAR Zones={self.zones} Nodes={highest} Links={links} NodeRecs={node_recs}"
        if self.left_drive:
            par += " LeftDrive=1"
        nod = b"NOD\0" + b"".join(
            row([number(n)] + self._values(self.node_fields, values)) for n, values in self.nodes
        )
        lnk = b"LNK\0" + b"".join(
            row([number(a), number(b)] + self._values(self.link_fields, values))
            for a, b, values in self.links
        )
        return [
            record(self.banner.encode() + b"\n\0"),
            record(b"ID=" + self.run_id.encode() + b"\0"),
            record(par.encode() + b"\0"),
            record(lookup_payload(b"SPD\0", [round(v * 10) for v in self.speed])),
            record(lookup_payload(b"CAP\0", [round(v) for v in self.capacity])),
            record(schema_payload(b"NVR ", ["N"], self.node_fields)),
            record(schema_payload(b"LVR ", ["A", "B"], self.link_fields)),
            record(nod),
            record(lnk),
            record(b"END\0"),
        ]

    def bytes(self) -> bytes:
        return b"".join(self.records())

    def write(self, path):
        path.write_bytes(self.bytes())
        return path


def large_image(rows: int) -> bytes:
    """A network of `rows` links and rows // 2 nodes with numeric and string fields."""
    image = NetworkImage()
    image.node_fields = [("x", "numeric", None), ("tag", "string", 8)]
    image.nodes = [(n, [n * 0.25, f"n{n % 1000}"]) for n in range(1, rows // 2 + 1)]
    image.link_fields = [("length", "numeric", None), ("lanes", "numeric", None)]
    image.links = [(1 + i % (rows // 2), 1 + (i * 7) % (rows // 2), [i * 1.5, i % 6])
                   for i in range(rows)]
    return image.bytes()


def parts_of(snap):
    """The positional parts of to_bytes_from_parts and write_from_parts, as a snapshot holds
    them (the header values follow as banner, run_id, zones and left_drive)."""
    return (snap.node_ids(), snap.node_fields(), snap.node_columns(), snap.link_a(),
            snap.link_b(), snap.link_fields(), snap.link_columns(), snap.speed_table(),
            snap.capacity_table())


def exact(message: str) -> str:
    """A pytest.raises match pattern for exactly this message."""
    return "^" + re.escape(message) + "$"
