"""Optional libraries stay optional: a light import, and a clear message when one is missing."""

import json
import subprocess
import sys

import pytest

import korvante
from pkgdata import NetworkImage

HEAVY = ["numpy", "pandas", "polars", "pyarrow", "duckdb", "networkx", "scipy", "dask",
         "distributed"]


def test_import_loads_no_heavy_library():
    code = ("import sys, json, korvante; "
            f"print(json.dumps([m for m in {HEAVY!r} if m in sys.modules]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(done.stdout) == []


def test_names_load_on_first_use():
    # Each public name, fetched in a new process: it is defined where the package says, under
    # its own name.
    code = ("import json, korvante; print(json.dumps({name: getattr(korvante, name).__name__ "
            "for name in korvante.__all__}))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(done.stdout) == {name: name for name in korvante.__all__}
    with pytest.raises(AttributeError, match="module 'korvante' has no attribute 'nothing'"):
        korvante.nothing  # noqa: B018


@pytest.mark.parametrize("module, extra, call", [
    ("pyarrow", "arrow", lambda table: table.to_arrow()),
    ("polars", "polars", lambda table: table.to_polars()),
    ("pandas", "pandas", lambda table: table.to_pandas()),
])
def test_a_missing_library_names_its_extra(monkeypatch, module, extra, call):
    monkeypatch.setitem(sys.modules, module, None)  # importing it now raises ImportError
    table = korvante.read_network(NetworkImage().bytes()).links
    with pytest.raises(ImportError, match=(
            rf"^Table\.to_{'arrow' if module == 'pyarrow' else module}\(\) needs the optional "
            rf"dependency '{module}', which is not installed; install it with: "
            rf"pip install 'korvante\[{extra}\]'$")):
        call(table)


def test_pandas_without_pyarrow_gets_python_strings(monkeypatch):
    pd = pytest.importorskip("pandas")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    table = korvante.read_network(NetworkImage().bytes()).links
    frame = table.to_pandas()
    assert frame["label"].tolist() == ["main", "", "back"]
    assert frame.attrs == {"korvante.max_size": {"label": 20}}
    rebuilt = korvante.Network(korvante.read_network(NetworkImage().bytes()).nodes.to_pandas(),
                               frame)
    assert rebuilt.links.fields == table.fields
    assert pd is sys.modules["pandas"]
