"""Optional libraries, imported only by the functions that need them."""

from __future__ import annotations

import importlib
import re
import sys
from functools import cache
from types import ModuleType

# The extra of the distribution that installs each optional module.
EXTRAS = {
    "pandas": "pandas",
    "polars": "polars",
    "pyarrow": "arrow",
    "geopandas": "geo",
    "pyogrio": "geo",
    "shapely": "geo",
    "tqdm": "geo",
    "matplotlib": "plot",
    "networkx": "graph",
    "scipy": "graph",
    "dask": "dask",
    "distributed": "dask",
    "fsspec": "remote",
    "zstandard": "zstd",
}


def import_optional(module: str, purpose: str) -> ModuleType:
    """The module, or an ImportError that names the extra to install (or to upgrade, when the
    installed library is older than the extras declare)."""
    top = module.split(".")[0]
    try:
        imported = importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{purpose} needs the optional dependency {top!r}, which is not installed; install "
            f"it with: pip install 'korvante[{EXTRAS[top]}]'"
        ) from error
    found = getattr(sys.modules[top], "__version__", None)
    needed = minimum_versions().get(top)
    if found is not None and needed is not None and release(found) < release(needed):
        raise ImportError(f"korvante needs {top} >= {needed} (found {found}): "
                          f"pip install -U 'korvante[{EXTRAS[top]}]'")
    return imported


@cache
def minimum_versions() -> dict[str, str]:
    """The lowest version of each optional library that the installed distribution's extras
    allow (pyproject.toml is their one home); empty when korvante is not installed."""
    from importlib import metadata

    try:
        requirements = metadata.requires("korvante") or []
    except metadata.PackageNotFoundError:
        return {}
    minimums: dict[str, str] = {}
    for requirement in requirements:
        found = re.match(r"([A-Za-z0-9_.-]+)(?:\[[^\]]*\])?\s*>=\s*([0-9][0-9.]*)", requirement)
        if found:
            minimums[found[1].lower()] = found[2]
    return minimums


def release(version: str) -> tuple[int, ...]:
    """The release numbers of a version ("2.2.0rc1" gives (2, 2, 0))."""
    numbers = re.match(r"\d+(?:\.\d+)*", version)
    return tuple(int(n) for n in numbers[0].split(".")) if numbers else ()


def loaded(module: str) -> ModuleType | None:
    """The module if something already imported it; never imports it."""
    return sys.modules.get(module)
