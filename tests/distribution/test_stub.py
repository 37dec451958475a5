"""The type stub _trelvanic.pyi states the interface the module itself reports.

pybind11 functions carry no introspectable signature, so mypy's stubtest checks only that the
names, classes and properties exist on both sides. The signatures are compared here with the
signature line pybind11 writes at the top of every docstring: parameter names and order,
defaults, the kind of each argument, the return type and the docstring text.
"""

import ast
import os
import subprocess
import sys

import _trelvanic
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB_DIR = os.path.join(ROOT, "src", "native", "module")
STUB_PATH = os.path.join(STUB_DIR, "_trelvanic.pyi")
ALLOWLIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubtest_allowlist.txt")

# pybind11's annotation of each argument kind, and the stub's name for it.
STUB_KIND = {
    "object": "_CsrMatrix",
    "csc_matrix[complex128]": "_CscConvertible",
    "ArrayLike": "ArrayLike",
    "NDArray[complex128]": "ArrayLike",  # a read-only vector view converts any array-like
    "SupportsFloat | SupportsIndex": "_Float",
    "SupportsInt | SupportsIndex": "_Int",
    "bool": "bool",
}
NO_DEFAULT = object()


class _DropAnnotated(ast.NodeTransformer):
    """typing.Annotated[T, ...] -> T: the extra items are pybind11's shape and dtype notes."""

    def visit_Subscript(self, node):
        self.generic_visit(node)
        if ast.unparse(node.value) in ("typing.Annotated", "Annotated"):
            return node.slice.elts[0]
        return node


def normalise(annotation, aliases=None):
    if aliases:
        annotation = ast.parse(ast.unparse(annotation), mode="eval").body
        for _ in range(3):  # aliases may name other aliases
            annotation = _ResolveAliases(aliases).visit(annotation)
    text = ast.unparse(_DropAnnotated().visit(annotation))
    for prefix in ("numpy.typing.", "numpy.", "np.", "typing.", "scipy.sparse.", "_trelvanic."):
        text = text.replace(prefix, "")
    return text


class _ResolveAliases(ast.NodeTransformer):
    def __init__(self, aliases):
        self.aliases = aliases

    def visit_Name(self, node):
        return self.aliases.get(node.id, node)


def signature(function_def):
    """(names, {name: default}, {name: annotation}, return annotation) of a def node."""
    arguments = function_def.args
    assert not arguments.posonlyargs and not arguments.kwonlyargs
    assert arguments.vararg is None and arguments.kwarg is None
    names = [a.arg for a in arguments.args if a.arg != "self"]
    defaults = dict.fromkeys(names, NO_DEFAULT)
    for name, default in zip(names[len(names) - len(arguments.defaults):], arguments.defaults,
                             strict=True):
        defaults[name] = ast.literal_eval(default)
    annotations = {a.arg: a.annotation for a in arguments.args if a.arg != "self"}
    return names, defaults, annotations, function_def.returns


def runtime_def(name, doc):
    """The def node of pybind11's signature line, the first line of the docstring."""
    return ast.parse(f"def {name}{doc.splitlines()[0].removeprefix(name)}: ...").body[0]


@pytest.fixture(scope="module")
def stub():
    with open(STUB_PATH, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    aliases = {n.target.id: n.value for n in tree.body
               if isinstance(n, ast.AnnAssign) and ast.unparse(n.annotation) == "TypeAlias"}
    return functions, classes, aliases


@pytest.mark.parametrize("module", ["_trelvanic", "trelvanic._engine"])
def test_stubtest_passes(tmp_path, module):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--allowlist", ALLOWLIST,
         "--ignore-unused-allowlist"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
        env={**os.environ, "MYPYPATH": STUB_DIR},
    )
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("installed", ["_trelvanic.pyi", os.path.join("_trelvanic-stubs",
                                                                      "__init__.pyi")])
def test_installed_stub_is_the_repository_stub(installed):
    site = os.path.dirname(_trelvanic.__file__)
    with open(os.path.join(site, installed), "rb") as a, open(STUB_PATH, "rb") as b:
        assert a.read() == b.read(), "reinstall the module: the installed stub is stale"


def test_stub_names_the_module_public_names(stub):
    functions, classes, _ = stub
    public = {name for name in vars(_trelvanic) if not name.startswith("_")}
    assert set(functions) | set(classes) == public
    assert {n for n in public if isinstance(getattr(_trelvanic, n), type)} == set(classes)


FUNCTIONS = sorted(name for name, value in vars(_trelvanic).items()
                   if not name.startswith("_") and not isinstance(value, type))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_matches_signature_line(stub, name):
    functions, _, aliases = stub
    doc = getattr(_trelvanic, name).__doc__
    names, defaults, annotations, returns = signature(runtime_def(name, doc))
    stub_names, stub_defaults, stub_annotations, stub_returns = signature(functions[name])

    assert stub_names == names
    assert stub_defaults == defaults
    kinds = {n: STUB_KIND[normalise(a)] for n, a in annotations.items()}
    assert {n: ast.unparse(a) for n, a in stub_annotations.items()} == kinds
    assert normalise(stub_returns, aliases) == normalise(returns)
    runtime_text = doc.split("\n", 1)[1].strip() if "\n" in doc.strip() else ""
    assert (ast.get_docstring(functions[name], clean=False) or "") == runtime_text


@pytest.mark.parametrize("name", ["PerformanceMetrics", "BenchmarkResult"])
def test_class_properties_match(stub, name):
    _, classes, aliases = stub
    runtime = {
        attribute: (normalise(runtime_def("getter", value.fget.__doc__).returns),
                    value.__doc__ or "")
        for attribute, value in vars(getattr(_trelvanic, name)).items()
        if isinstance(value, property)
    }
    stubbed = {
        node.name: (normalise(node.returns, aliases), ast.get_docstring(node, clean=False) or "")
        for node in classes[name].body
        if isinstance(node, ast.FunctionDef)
        and any(ast.unparse(d) == "property" for d in node.decorator_list)
    }
    assert stubbed == runtime


def test_package_type_checks(tmp_path, capsys):
    """mypy sees the package's annotations and the engine's stub, and finds them consistent."""
    # mypy's cache stays in the checkout: NumPy's and SciPy's stubs take it a minute or two
    # to read, once; reruns take a second.
    cache = os.path.join(ROOT, ".mypy_cache")
    if not os.path.isdir(cache):
        with capsys.disabled():
            print("\n[test_stub] mypy checks the package; a first run reads NumPy's and "
                  "SciPy's stubs (a minute or two), reruns use .mypy_cache", flush=True)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", os.path.join(ROOT, "pyproject.toml"),
         "--cache-dir", cache, os.path.join(ROOT, "python", "trelvanic")],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
