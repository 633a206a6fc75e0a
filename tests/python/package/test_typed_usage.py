"""The typed usage file that mypy checks runs too, each `assert_type` checked at run time."""

import runpy
import types
import typing
from pathlib import Path

import numpy as np

USAGE = Path(__file__).parents[2] / "typing" / "package_usage.py"


def conforms(value, annotation):
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if annotation is typing.Any:
        return True
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if annotation is type(None):
        return value is None
    if origin is np.ndarray:
        scalar = typing.get_args(args[1])[0]
        return isinstance(value, np.ndarray) and (scalar is typing.Any or value.dtype == scalar)
    if origin is tuple:
        return isinstance(value, tuple) and all(conforms(v, args[0]) for v in value)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(
            conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if annotation in (int, bool):
        return type(value) is annotation
    return isinstance(value, annotation)


def test_typed_usage_runs_with_the_types_it_asserts(monkeypatch):
    checked = []

    def assert_type(value, annotation):
        assert conforms(value, annotation), (value, annotation)
        checked.append(annotation)
        return value

    monkeypatch.setattr(typing, "assert_type", assert_type)
    runpy.run_path(str(USAGE), run_name="__main__")
    assert checked  # the checking assert_type was the one used
