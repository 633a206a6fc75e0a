"""The installed type stubs describe exactly the module that was built.

The stub file is parsed with ast and compared with the module by introspection: the names it
exports, each class's methods and properties with their parameter names, kinds and defaults,
static methods, constructors, final classes and the exception classes' kind literals. The typed
usage file that mypy checks is run here too, with each of its `assert_type` checks done at run
time, so the return types in the stubs are held to the module's real results.
"""

import ast
import inspect
import sys
import types
from pathlib import Path

import pytest

import _korvante as k

MODULE_DIR = Path(k.__file__).parent
STUB_PATH = MODULE_DIR / "_korvante.pyi"
TYPING = Path(__file__).parents[2] / "typing"
USAGE = TYPING / "usage.py"
sys.path.insert(0, str(TYPING))
from checked_run import run_checked  # noqa: E402
STUB = ast.parse(STUB_PATH.read_text(encoding="utf-8"))
CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}
EXCEPTIONS = ["KorvanteError", "KorvanteIoError", "KorvanteParseError", "KorvanteValidationError"]
# Attributes that the module sets on each raised exception instance.
INSTANCE_ATTRIBUTES = {"KorvanteError": {"kind", "offset"}}
KIND_ALIAS = {
    "KorvanteIoError": "_IoKind",
    "KorvanteParseError": "_ParseKind",
    "KorvanteValidationError": "_ValidationKind",
}


def decorator_names(function):
    return {ast.unparse(d) for d in function.decorator_list}


def type_aliases():
    """Module-level `_Name: TypeAlias = ...` helpers of the stub, by name."""
    return {
        node.target.id: node.value
        for node in STUB.body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"
    }


def literal_values(name):
    return {elt.value for elt in ast.walk(type_aliases()[name]) if isinstance(elt, ast.Constant)}


def stub_parameters(function, drop_first):
    """(name, kind, default) of each parameter; the default is inspect's `empty` when absent."""
    args = function.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    params = [(a.arg, kind, d) for (a, kind), d in zip(positional, defaults)]
    if args.vararg:
        params.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        default = inspect.Parameter.empty if d is None else ast.literal_eval(d)
        params.append((a.arg, inspect.Parameter.KEYWORD_ONLY, default))
    if args.kwarg:
        params.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return params[1:] if drop_first else params


def runtime_parameters(callable_, drop_first):
    params = [(p.name, p.kind, p.default) for p in inspect.signature(callable_).parameters.values()]
    return params[1:] if drop_first else params


def runtime_members(cls):
    """Methods, static methods and properties the class itself defines, by name."""
    members = {}
    for name, value in vars(cls).items():
        if isinstance(value, staticmethod):
            members[name] = "static"
        elif isinstance(value, types.MethodDescriptorType):
            members[name] = "method"
        elif isinstance(value, types.GetSetDescriptorType) and not name.startswith("__"):
            members[name] = "property"
    return members


def stub_members(class_node):
    """The same for the stub's class; constructors are compared separately."""
    members = {}
    for node in class_node.body:
        if isinstance(node, ast.FunctionDef) and node.name not in ("__new__", "__init__"):
            decorators = decorator_names(node)
            assert not any(d.endswith(".setter") for d in decorators), node.name
            if "staticmethod" in decorators:
                members[node.name] = "static"
            elif "property" in decorators:
                members[node.name] = "property"
            else:
                members[node.name] = "method"
        elif isinstance(node, ast.AnnAssign) and node.value is None:
            members[node.target.id] = "instance attribute"
        elif isinstance(node, (ast.AnnAssign, ast.Assign)):
            pytest.fail(f"{class_node.name}: class attributes do not exist at run time")
    return members


def stub_function(class_name, name):
    for node in CLASSES[class_name].body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            return node
    return None


def test_stubs_are_installed_where_editors_and_type_checkers_look():
    # Beside the module, and as the stub-only package that type checkers search.
    package = MODULE_DIR / "_korvante-stubs"
    assert (package / "__init__.pyi").read_bytes() == STUB_PATH.read_bytes()
    assert (package / "py.typed").is_file()


def test_stub_exports_exactly_the_module_names():
    (declared,) = [
        node.value
        for node in STUB.body
        if isinstance(node, ast.Assign) and ast.unparse(node.targets[0]) == "__all__"
    ]
    assert ast.literal_eval(declared) == k.__all__
    public = set(k.__all__) - {"__doc__"}
    defined = {
        node.name for node in STUB.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))
    }
    assert defined == public
    # Anything else at the top level is an annotation helper the module does not have.
    for name in type_aliases():
        assert name.startswith("_") and not hasattr(k, name), name
    assert ast.get_docstring(STUB) == k.__doc__


@pytest.mark.parametrize("name", [n for n in k.__all__ if n != "__doc__"])
def test_class_shape_matches(name):
    cls = getattr(k, name)
    node = CLASSES[name]
    stub_bases = [ast.unparse(b) for b in node.bases] or ["object"]
    assert stub_bases == [b.__name__ for b in cls.__bases__]
    try:
        type("Derived", (cls,), {})
        subclassable = True
    except TypeError:
        subclassable = False
    assert ("final" in decorator_names(node)) == (not subclassable)


@pytest.mark.parametrize("name", [n for n in k.__all__ if n != "__doc__"])
def test_class_members_and_parameters_match(name):
    cls = getattr(k, name)
    expected = runtime_members(cls)
    expected |= {attr: "instance attribute" for attr in INSTANCE_ATTRIBUTES.get(name, ())}
    if name in KIND_ALIAS:
        expected["kind"] = "instance attribute"  # narrowed to the class's own kinds
    assert stub_members(CLASSES[name]) == expected
    for member, kind in expected.items():
        if kind in ("property", "instance attribute"):
            continue
        stub = stub_parameters(stub_function(name, member), drop_first=kind == "method")
        runtime = runtime_parameters(getattr(cls, member), drop_first=kind == "method")
        assert stub == runtime, f"{name}.{member}"


@pytest.mark.parametrize("name", [n for n in k.__all__ if n != "__doc__"])
def test_constructor_matches(name):
    cls = getattr(k, name)
    stub_new = stub_function(name, "__new__")
    assert stub_function(name, "__init__") is None
    if name in EXCEPTIONS:
        assert stub_new is None  # Exception's own constructor
    elif "__new__" in vars(cls):
        assert stub_parameters(stub_new, drop_first=True) == runtime_parameters(cls, False)
    else:
        assert stub_new is None
        with pytest.raises(TypeError):
            cls()


def test_exception_kinds_are_split_by_class(sample_bytes, tmp_path):
    kinds = {name: literal_values(alias) for name, alias in KIND_ALIAS.items()}
    assert sum(len(v) for v in kinds.values()) == len(set().union(*kinds.values()))
    core = k._NetworkCore.from_bytes(sample_bytes)
    failing = [
        lambda: k._NetworkCore.open(tmp_path / "missing.net"),
        lambda: k._NetworkCore.from_bytes(sample_bytes[:-3]),
        lambda: k._NetworkCore.from_bytes(b"\x08\0\0\0XYZ\0"),
        lambda: core.node_numeric_column("missing"),
        lambda: core.node_numeric_column("name"),
    ]
    for call in failing:
        with pytest.raises(k.KorvanteError) as caught:
            call()
        error = caught.value
        assert error.kind in kinds[type(error).__name__], error.kind
        assert error.offset is None or isinstance(error.offset, int)


def test_every_stub_function_is_annotated():
    for node in ast.walk(STUB):
        if isinstance(node, ast.FunctionDef):
            args = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            for arg in args[1:] if args and args[0].arg in ("self", "cls") else args:
                assert arg.annotation is not None, f"{node.name}({arg.arg})"
            assert node.returns is not None, node.name


def test_typed_usage_runs_with_the_types_it_asserts(monkeypatch):
    assert run_checked(USAGE, monkeypatch)  # the checking assert_type was the one used
