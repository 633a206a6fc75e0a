"""Runs a typed usage file with each of its `assert_type` checks done at run time, so that the
types a file asserts, and that mypy checks against the annotations, hold for the real results."""

from __future__ import annotations

import runpy
import types
import typing
from pathlib import Path
from typing import Any

import numpy as np


def conforms(value: Any, annotation: Any) -> bool:
    """Whether a value is of the type that `annotation` (a run-time typing object) names."""
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if annotation is typing.Any:
        return True
    if annotation is None or annotation is type(None):
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is typing.Literal:
        return value in args
    if origin is np.ndarray:
        (scalar,) = typing.get_args(args[1])
        return isinstance(value, np.ndarray) and (scalar is typing.Any or value.dtype == scalar)
    if origin in (list, tuple):
        # list[T] and tuple[T, ...]: every item of the one item type
        return isinstance(value, origin) and all(conforms(item, args[0]) for item in value)
    if origin is dict:
        return isinstance(value, dict) and all(
            conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if annotation in (int, bool):
        return type(value) is annotation  # a bool is no int here, nor an int a bool
    return isinstance(value, annotation)


def run_checked(path: Path, monkeypatch: Any) -> list[Any]:
    """Runs the file as __main__ with a checking assert_type; the annotations it checked."""
    checked: list[Any] = []

    def assert_type(value: Any, annotation: Any) -> Any:
        assert conforms(value, annotation), (value, annotation)
        checked.append(annotation)
        return value

    monkeypatch.setattr(typing, "assert_type", assert_type)
    runpy.run_path(str(path), run_name="__main__")
    return checked
