"""The suite's own rules: a test file takes what it shares with others from
tests/support, never from another test file (whose fixtures and state
would come along, and whose edits would break it)."""

import ast
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def test_no_test_file_imports_another():
    found = []
    for path in sorted(TESTS.glob("test_*.py")):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            names = ([a.name for a in node.names] if isinstance(node, ast.Import) else
                     [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
            found += ["%s:%d imports %s" % (path.name, node.lineno, n) for n in names
                      if n.split(".")[0].startswith("test_")]
    assert not found, "take it from tests/support: " + "; ".join(found)
