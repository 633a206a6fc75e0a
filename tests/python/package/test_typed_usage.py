"""The typed usage file that mypy checks runs too, each `assert_type` checked at run time."""

import sys
from pathlib import Path

TYPING = Path(__file__).parents[2] / "typing"
sys.path.insert(0, str(TYPING))
from checked_run import run_checked  # noqa: E402


def test_typed_usage_runs_with_the_types_it_asserts(monkeypatch):
    assert run_checked(TYPING / "package_usage.py", monkeypatch)  # the checking one was used
