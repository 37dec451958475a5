"""Sphinx configuration of the trelvanic documentation (built with ``make docs``)."""

import re
from importlib.metadata import version as installed_version

project = "trelvanic"
author = "the trelvanic developers"
copyright = "the trelvanic developers"
release = version = installed_version("trelvanic")

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",  # the examples of the pages and of the docstrings
]

# The pages are Markdown (MyST); the API pages' autodoc directives sit in eval-rst blocks.
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build"]
templates_path = ["_templates"]

# NumPy-style docstrings.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False
# Attributes as fields of the class, since the properties are documented as members too.
napoleon_use_ivar = True
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_typehints_description_target = "documented"
autosummary_generate = True

html_theme = "furo"
html_title = "trelvanic"
html_static_path = []


# The docstrings are written for help() as well and use the kets of plain-text physics,
# |J, M> and |ψ(t)|², whose bars reStructuredText would read as substitutions. Escape every
# bar in running text; code (``literals``, `roles`, doctest lines, literal blocks) keeps its own.
_CODE_SPANS = re.compile(r"(``.*?``|`[^`]*`)")


def _escape_bars(line):
    parts = _CODE_SPANS.split(line)
    return "".join(p if i % 2 else p.replace("|", r"\|") for i, p in enumerate(parts))


def escape_kets(app, what, name, obj, options, lines):
    literal_indent = None
    for i, line in enumerate(lines):
        indent = len(line) - len(line.lstrip())
        if literal_indent is not None:
            if not line.strip() or indent > literal_indent:
                continue
            literal_indent = None
        if line.lstrip().startswith((">>>", "...")):
            continue
        lines[i] = _escape_bars(line)
        if line.rstrip().endswith("::"):
            literal_indent = indent


def setup(app):
    app.connect("autodoc-process-docstring", escape_kets)
