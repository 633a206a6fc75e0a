"""Fixtures of the command line's tests."""

from __future__ import annotations

from pathlib import Path

import pytest

from clirun import town


@pytest.fixture
def town_file(tmp_path: Path) -> Path:
    path = tmp_path / "town.net"
    town().write(path)
    return path
