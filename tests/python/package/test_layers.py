"""The package's layers import one way: tables, then network, then io / analysis / draw (draw
may draw what analysis finds), then the command. The only imports running back up are one-line
imports inside the convenience methods of Network, NetworkDiff and Table."""

import ast
from pathlib import Path

import pytest

import korvante

PACKAGE = Path(korvante.__file__).parent
RANK = {"_tables": 0, "_network": 1, "_io": 2, "_analysis": 2, "_draw": 2, "_cli": 3}
# Layers of one rank that may still import each other: (importer, imported).
SIDEWAYS = {("_draw", "_analysis")}
CONVENIENCE_CLASSES = {"Network", "NetworkDiff", "Table"}


def layer(module: str) -> str | None:
    """The layer of a module of the package ("korvante._io.gmns" is in _io); None for the
    package's top level and for modules outside it."""
    parts = module.split(".")
    return parts[1] if parts[0] == "korvante" and len(parts) > 1 and parts[1] in RANK else None


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported_modules(node: ast.AST, importer: str, is_package: bool) -> list[str]:
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    assert isinstance(node, ast.ImportFrom)
    if not node.level:
        return [node.module or ""]
    base = importer.split(".")
    base = base[:len(base) - node.level + (1 if is_package else 0)]
    target = ".".join(base + ([node.module] if node.module else []))
    # "from . import exact_csv" names modules; "from .x import name" names the module x.
    return [f"{target}.{alias.name}" for alias in node.names] if node.module is None else [target]


def is_type_checking(node: ast.AST) -> bool:
    return isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING"


def imports_of(path: Path):
    """(line, imported module, the class and function it sits in or None) of every import that
    runs (those under TYPE_CHECKING are for type checkers only)."""
    importer = module_name(path)
    is_package = path.name == "__init__.py"

    def walk(node, scope):
        for child in ast.iter_child_nodes(node):
            if is_type_checking(child):
                continue
            if isinstance(child, (ast.Import, ast.ImportFrom)):
                for target in imported_modules(child, importer, is_package):
                    yield child.lineno, target, scope
            inner = scope
            if isinstance(child, ast.ClassDef):
                inner = (child.name, None)
            elif isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                inner = (scope[0] if scope else None, child.name)
            yield from walk(child, inner)

    yield from walk(ast.parse(path.read_text(encoding="utf-8")), None)


def is_allowed(importer: str, target: str, scope) -> bool:
    here, there = layer(importer), layer(target)
    if here is None or there is None or here == there:
        return True
    if RANK[there] < RANK[here] or (here, there) in SIDEWAYS:
        return True
    return scope is not None and scope[0] in CONVENIENCE_CLASSES and scope[1] is not None


def test_imports_run_one_way():
    wrong = [f"{path.relative_to(PACKAGE)}:{line} imports {target}"
             for path in sorted(PACKAGE.rglob("*.py"))
             for line, target, scope in imports_of(path)
             if not is_allowed(module_name(path), target, scope)]
    assert wrong == []


def test_upward_imports_are_single_lines_in_convenience_methods():
    """Each import running up is one statement opening a method's work, not spread about."""
    for path in sorted(PACKAGE.rglob("*.py")):
        importer = module_name(path)
        for line, target, scope in imports_of(path):
            here, there = layer(importer), layer(target)
            if here and there and here != there and RANK[there] >= RANK[here] and (
                    (here, there) not in SIDEWAYS):
                text = path.read_text(encoding="utf-8").splitlines()[line - 1]
                assert text.strip().startswith("from ") and "(" not in text, (path, line)


@pytest.mark.parametrize("folder", sorted(RANK))
def test_each_layer_says_what_it_holds_and_may_import(folder):
    docstring = ast.get_docstring(ast.parse((PACKAGE / folder / "__init__.py").read_text()))
    assert docstring and "Imports:" in docstring
