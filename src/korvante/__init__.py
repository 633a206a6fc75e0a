"""korvante: transport network files as tables for pandas, polars, pyarrow and NumPy.

Read a file with ``read_network`` (or one table with ``read_nodes`` / ``read_links``, or only its
header with ``read_info``); build one from any tables with ``Network(nodes, links, ...)``; write
it with ``Network.write`` or ``write_network``. Errors of the file itself are raised as
``KorvanteError`` subclasses with the error's ``kind`` and byte ``offset``.
"""

from __future__ import annotations

import importlib

from _korvante import (
    KorvanteError,
    KorvanteIoError,
    KorvanteParseError,
    KorvanteValidationError,
)

__version__ = "0.2.1"

# Names and the module that defines each, imported on first use so that `import korvante` stays
# quick and loads neither NumPy nor any optional library.
_LAZY = {
    "Field": "korvante._tables.table",
    "Table": "korvante._tables.table",
    "Network": "korvante._network.network",
    "NetworkInfo": "korvante._network.read",
    "read_info": "korvante._network.read",
    "read_network": "korvante._network.read",
    "read_nodes": "korvante._network.read",
    "read_links": "korvante._network.read",
    "write_network": "korvante._network.network",
    "export_gis": "korvante._io.gis_write",
    "plot": "korvante._draw.plot",
    "explore": "korvante._draw.explore",
    "MapView": "korvante._draw.explore",
    "diff": "korvante._analysis.diff",
    "NetworkDiff": "korvante._analysis.diff",
    "TableDiff": "korvante._analysis.diff",
    "Patch": "korvante._analysis.patch",
    "read_patch": "korvante._analysis.patch_json",
    "apply": "korvante._analysis.patch_apply",
    "ApplyReport": "korvante._analysis.patch_apply",
    "PatchMismatch": "korvante._analysis.patch_apply",
    "conflicts": "korvante._analysis.conflicts",
    "validate": "korvante._analysis.validation",
    "Finding": "korvante._analysis.checks",
    "to_gmns": "korvante._io.gmns",
    "from_gmns": "korvante._io.gmns",
    "read_links_many": "korvante._io.many",
    "read_nodes_many": "korvante._io.many",
    "merge": "korvante._analysis.edit",
    "from_geopandas": "korvante._io.gis_read",
    "read_gis": "korvante._io.gis_read",
    "from_networkx": "korvante._io.graph",
    "read_folder": "korvante._io.folders",
}

__all__ = [
    "ApplyReport",
    "Field",
    "Finding",
    "KorvanteError",
    "KorvanteIoError",
    "KorvanteParseError",
    "KorvanteValidationError",
    "MapView",
    "Network",
    "NetworkDiff",
    "NetworkInfo",
    "Patch",
    "PatchMismatch",
    "Table",
    "TableDiff",
    "apply",
    "conflicts",
    "diff",
    "explore",
    "export_gis",
    "from_geopandas",
    "from_gmns",
    "from_networkx",
    "merge",
    "plot",
    "read_folder",
    "read_gis",
    "read_info",
    "read_links",
    "read_links_many",
    "read_network",
    "read_nodes",
    "read_nodes_many",
    "read_patch",
    "to_gmns",
    "validate",
    "write_network",
]

# Type checkers read the names from here; `typing` itself is not imported at run time, since it
# alone would take most of the import's time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from ._analysis.checks import Finding
    from ._analysis.conflicts import conflicts
    from ._analysis.diff import NetworkDiff, TableDiff, diff
    from ._analysis.edit import merge
    from ._analysis.patch import Patch
    from ._analysis.patch_apply import ApplyReport, PatchMismatch, apply
    from ._analysis.patch_json import read_patch
    from ._analysis.validation import validate
    from ._draw.explore import MapView, explore
    from ._draw.plot import plot
    from ._io.folders import read_folder
    from ._io.gis_read import from_geopandas, read_gis
    from ._io.gis_write import export_gis
    from ._io.gmns import from_gmns, to_gmns
    from ._io.graph import from_networkx
    from ._io.many import read_links_many, read_nodes_many
    from ._network.network import Network, write_network
    from ._network.read import NetworkInfo, read_info, read_links, read_network, read_nodes
    from ._tables.table import Field, Table


def __getattr__(name: str) -> Any:
    if name not in _LAZY:
        raise AttributeError(f"module 'korvante' has no attribute {name!r}")
    value = getattr(importlib.import_module(_LAZY[name]), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    """The public names and the module's own dunders, without the helpers of this file
    (``importlib``, ``TYPE_CHECKING``, ``annotations``) or the internal packages."""
    return sorted(set(__all__) | {name for name in globals() if name.startswith("__")})
