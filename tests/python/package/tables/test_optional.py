"""Optional libraries stay optional: a light import, and a clear message when one is missing."""

import json
import re
import subprocess
import sys
import types

import pytest

import korvante
from korvante._tables.optional import EXTRAS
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
    # dir() lists what users reach, not the helpers of the package's own import.
    assert set(dir(korvante)) - set(korvante.__all__) == {
        name for name in vars(korvante) if name.startswith("__")}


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


@pytest.mark.parametrize("module, extra, found, call", [
    ("pandas", "pandas", "2.1.4", lambda table: table.to_pandas()),
    ("polars", "polars", "1.3.0", lambda table: table.to_polars()),
    ("pyarrow", "arrow", "15.0.2", lambda table: table.to_arrow()),
])
def test_a_library_older_than_its_extra_allows_is_refused(monkeypatch, module, extra, found,
                                                          call):
    old = types.ModuleType(module)
    old.__version__ = found
    monkeypatch.setitem(sys.modules, module, old)
    needed = {"pandas": "2.2", "polars": "1.4.1", "pyarrow": "16"}[module]
    table = korvante.read_network(NetworkImage().bytes()).links
    with pytest.raises(ImportError, match=re.escape(
            f"korvante needs {module} >= {needed} (found {found}): pip install -U "
            f"'korvante[{extra}]'") + "$"):
        call(table)


def test_the_declared_minimums_are_the_installed_distributions():
    from korvante._tables.optional import minimum_versions, release

    minimums = minimum_versions()
    assert {name: minimums[name] for name in ("pandas", "pyarrow", "dask", "scipy")} == {
        "pandas": "2.2", "pyarrow": "16", "dask": "2024.4", "scipy": "1.15"}
    assert set(minimums) >= set(EXTRAS)
    assert release("2.2.0rc1") == (2, 2, 0) > release("2.1.4") and release("15") >= (15,)
    assert release("3.10.0") > release("3.9.9")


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
