"""Fixtures every layer's tests share: the real road networks."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The shared data sit beside the project's folder; KORVANTE_NETWORKS names another place.
NETWORK_CANDIDATES = [
    os.environ.get("KORVANTE_NETWORKS"),
    ROOT.parent / "shared" / "data" / "networks",
    Path("/work/shared/data/networks"),
]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--docs-code-only", action="store_true",
        help="run the code of docs/ and the README without comparing what its Python blocks "
             "print: the pages show the output of the newest libraries, and older ones print "
             "some values differently (pandas 2 a column of str as dtype('O'), geopandas 0.14 "
             "coordinates with three decimals)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "heavy_python: pure-Python work over large inputs (CSV files of the real networks); the "
        "run against the sanitized module leaves these out, since the sanitizers slow the "
        "interpreter tenfold and see nothing there that the other tests do not call")
    # A library's deprecation that the package's own code sets off reaches every user of that
    # library's version: it fails the test, in every environment the suite runs in.
    for category in ("DeprecationWarning", "FutureWarning"):
        config.addinivalue_line("filterwarnings", f"error::{category}:korvante")


def find_networks() -> Path | None:
    for candidate in NETWORK_CANDIDATES:
        if candidate and (Path(candidate) / "SiouxFalls" / "links.csv").is_file():
            return Path(candidate)
    return None


@pytest.fixture(scope="session")
def networks_dir() -> Path:
    """The folder of the real road networks (NAME/nodes.csv and NAME/links.csv)."""
    found = find_networks()
    if found is None:
        pytest.skip("the real road networks are not on this machine")
    return found
