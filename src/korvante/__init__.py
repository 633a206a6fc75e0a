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
    "Field": "korvante._table",
    "Table": "korvante._table",
    "Network": "korvante._network",
    "NetworkInfo": "korvante._network",
    "read_info": "korvante._network",
    "read_network": "korvante._network",
    "read_nodes": "korvante._network",
    "read_links": "korvante._network",
    "write_network": "korvante._network",
    "export_gis": "korvante._geo",
    "plot": "korvante._plot",
    "explore": "korvante._explore",
    "MapView": "korvante._explore",
    "diff": "korvante._compare",
    "NetworkDiff": "korvante._compare",
    "TableDiff": "korvante._compare",
    "validate": "korvante._checks",
    "Finding": "korvante._checks",
    "to_gmns": "korvante._gmns",
    "from_gmns": "korvante._gmns",
    "read_links_many": "korvante._many",
    "read_nodes_many": "korvante._many",
    "merge": "korvante._edit",
    "from_geopandas": "korvante._fromgis",
    "read_gis": "korvante._fromgis",
    "from_networkx": "korvante._graph",
    "read_folder": "korvante._folders",
}

__all__ = [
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
    "Table",
    "TableDiff",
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
    "to_gmns",
    "validate",
    "write_network",
]

# Type checkers read the names from here; `typing` itself is not imported at run time, since it
# alone would take most of the import's time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from ._checks import Finding, validate
    from ._compare import NetworkDiff, TableDiff, diff
    from ._edit import merge
    from ._explore import MapView, explore
    from ._folders import read_folder
    from ._fromgis import from_geopandas, read_gis
    from ._geo import export_gis
    from ._graph import from_networkx
    from ._gmns import from_gmns, to_gmns
    from ._many import read_links_many, read_nodes_many
    from ._network import (
        Network,
        NetworkInfo,
        read_info,
        read_links,
        read_network,
        read_nodes,
        write_network,
    )
    from ._plot import plot
    from ._table import Field, Table


def __getattr__(name: str) -> Any:
    if name not in _LAZY:
        raise AttributeError(f"module 'korvante' has no attribute {name!r}")
    value = getattr(importlib.import_module(_LAZY[name]), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
