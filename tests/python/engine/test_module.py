"""The module object: docstring, __all__, exception classes, and the shape of every class."""

import subprocess
import sys

import pytest

import _korvante as k

DOC = "Low-level core bindings for korvante.\n\nImport the public `korvante` package for normal use."

CLASSES = ["FieldDef", "TableSchema", "NetworkSchemaResult", "NetworkInfoResult", "_CoreSnapshot",
           "_NetworkCore"]

# Every method of every class with its text signature.
SIGNATURES = [
    ("FieldDef", None, "(name, field_type, max_size=None, /)"),
    ("TableSchema", "fields", "($self, /)"),
    ("TableSchema", "field_names", "($self, /)"),
    ("TableSchema", "find", "($self, name, /)"),
    ("NetworkSchemaResult", "node_schema", "($self, /)"),
    ("NetworkSchemaResult", "link_schema", "($self, /)"),
    ("NetworkInfoResult", "open", "(path, /)"),
    ("NetworkInfoResult", "from_bytes", "(bytes, /)"),
    ("NetworkInfoResult", "node_schema", "($self, /)"),
    ("NetworkInfoResult", "link_schema", "($self, /)"),
    ("NetworkInfoResult", "speed_table", "($self, /)"),
    ("NetworkInfoResult", "capacity_table", "($self, /)"),
    ("_NetworkCore", "open", "(path, /)"),
    ("_NetworkCore", "from_bytes", "(bytes, /)"),
    ("_NetworkCore", "open_fields", "(path, node_fields, link_fields, /)"),
    ("_NetworkCore", "from_bytes_fields", "(bytes, node_fields, link_fields, /)"),
    ("_NetworkCore", "validate_schema",
     "(node_fields, link_fields, banner=None, run_id=None, zones=None, left_drive=False)"),
    ("_NetworkCore", "write_from_parts",
     "(path, node_ids, node_fields, node_columns, link_a, link_b, link_fields, link_columns, "
     "speed_table, capacity_table, banner=None, run_id=None, zones=None, left_drive=False)"),
    ("_NetworkCore", "to_bytes_from_parts",
     "(node_ids, node_fields, node_columns, link_a, link_b, link_fields, link_columns, "
     "speed_table, capacity_table, banner=None, run_id=None, zones=None, left_drive=False)"),
    ("_NetworkCore", "node_schema", "($self, /)"),
    ("_NetworkCore", "link_schema", "($self, /)"),
    ("_NetworkCore", "node_ids", "($self, /)"),
    ("_NetworkCore", "link_a", "($self, /)"),
    ("_NetworkCore", "link_b", "($self, /)"),
    ("_NetworkCore", "node_numeric_column", "($self, name, /)"),
    ("_NetworkCore", "node_string_column", "($self, name, /)"),
    ("_NetworkCore", "link_numeric_column", "($self, name, /)"),
    ("_NetworkCore", "link_string_column", "($self, name, /)"),
    ("_NetworkCore", "speed_table", "($self, /)"),
    ("_NetworkCore", "capacity_table", "($self, /)"),
    ("_NetworkCore", "take_snapshot", "($self, /)"),
    ("_NetworkCore", "write", "($self, path, /)"),
    ("_NetworkCore", "to_bytes", "($self, /)"),
    ("_NetworkCore", "__bytes__", "($self)"),
    ("_CoreSnapshot", "node_ids", "($self, /)"),
    ("_CoreSnapshot", "node_fields", "($self, /)"),
    ("_CoreSnapshot", "node_columns", "($self, /)"),
    ("_CoreSnapshot", "link_a", "($self, /)"),
    ("_CoreSnapshot", "link_b", "($self, /)"),
    ("_CoreSnapshot", "link_fields", "($self, /)"),
    ("_CoreSnapshot", "link_columns", "($self, /)"),
    ("_CoreSnapshot", "speed_table", "($self, /)"),
    ("_CoreSnapshot", "capacity_table", "($self, /)"),
]

PROPERTIES = [
    ("FieldDef", ["name", "field_type", "max_size"]),
    ("TableSchema", ["field_count"]),
    ("NetworkSchemaResult", ["banner", "run_id", "zones", "left_drive"]),
    ("NetworkInfoResult",
     ["banner", "run_id", "zones", "left_drive", "node_row_count", "link_row_count"]),
    ("_NetworkCore",
     ["banner", "run_id", "zones", "left_drive", "node_row_count", "link_row_count"]),
    ("_CoreSnapshot", ["banner", "run_id", "zones", "left_drive"]),
]


def test_docstring_and_all():
    assert k.__doc__ == DOC
    assert k.__all__ == ["__doc__", "KorvanteError", "KorvanteIoError", "KorvanteParseError",
                         "KorvanteValidationError", *CLASSES]
    assert all(hasattr(k, name) for name in k.__all__)


def test_import_does_not_import_numpy():
    code = "import sys, _korvante; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_exception_hierarchy():
    assert issubclass(k.KorvanteError, Exception)
    concrete = [k.KorvanteIoError, k.KorvanteParseError, k.KorvanteValidationError]
    for cls in concrete:
        assert cls.__bases__ == (k.KorvanteError,)
        assert cls.__module__ == "korvante"
        assert cls.__doc__ is None
        assert [other for other in concrete if issubclass(cls, other)] == [cls]
    assert k.KorvanteError.__bases__ == (Exception,)
    assert k.KorvanteError.__module__ == "korvante"
    assert k.KorvanteParseError.__name__ == "KorvanteParseError"


def test_classes_report_their_module():
    for name in CLASSES:
        cls = getattr(k, name)
        assert cls.__module__ == "korvante._korvante"
        assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "FieldDef"])
def test_produced_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(k, name)()


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_immutable(name):
    with pytest.raises(TypeError):
        setattr(getattr(k, name), "extra", 1)


@pytest.mark.parametrize("cls, method, signature", SIGNATURES)
def test_text_signatures(cls, method, signature):
    owner = getattr(k, cls)
    target = owner if method is None else getattr(owner, method)
    assert target.__text_signature__ == signature


def test_every_method_has_a_signature():
    listed = {(cls, method) for cls, method, _ in SIGNATURES}
    for name in CLASSES:
        cls = getattr(k, name)
        for attr, value in vars(cls).items():
            if callable(value) and (not attr.startswith("__") or attr == "__bytes__"):
                assert (name, attr) in listed


@pytest.mark.parametrize("cls, names", PROPERTIES)
def test_properties_are_read_only_and_undocumented(cls, names):
    owner = getattr(k, cls)
    for name in names:
        prop = vars(owner)[name]
        assert prop.__doc__ is None
    field = k.FieldDef("x", "numeric")
    with pytest.raises(AttributeError):
        field.name = "y"
    with pytest.raises(AttributeError):
        field.other = 1
