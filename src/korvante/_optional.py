"""Optional libraries, imported only by the functions that need them."""

from __future__ import annotations

import importlib
import sys
from types import ModuleType

# The extra of the distribution that installs each optional module.
EXTRAS = {
    "pandas": "pandas",
    "polars": "polars",
    "pyarrow": "arrow",
    "geopandas": "geo",
    "pyogrio": "geo",
    "shapely": "geo",
    "matplotlib": "plot",
    "networkx": "graph",
    "scipy": "graph",
    "dask": "dask",
    "distributed": "dask",
    "fsspec": "remote",
    "zstandard": "zstd",
}


def import_optional(module: str, purpose: str) -> ModuleType:
    """The module, or an ImportError that names the extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        extra = EXTRAS[module.split(".")[0]]
        raise ImportError(
            f"{purpose} needs the optional dependency {module.split('.')[0]!r}, which is not "
            f"installed; install it with: pip install 'korvante[{extra}]'"
        ) from error


def loaded(module: str) -> ModuleType | None:
    """The module if something already imported it; never imports it."""
    return sys.modules.get(module)
