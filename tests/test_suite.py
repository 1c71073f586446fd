"""The suite's own rules: a test file takes what it shares with others from
tests/support, never from another test file (whose fixtures and state
would come along, and whose edits would break it), and nothing imports
conftest, which pytest loads itself (imported as a module besides, its
hooks and fixtures would run from a second copy)."""

import ast
from pathlib import Path

TESTS = Path(__file__).resolve().parent
BENCH = TESTS.parent / "bench"


def imports(path):
    """(line, module) of every import in the file at `path`."""
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        names = ([a.name for a in node.names] if isinstance(node, ast.Import) else
                 [node.module or ""] if isinstance(node, ast.ImportFrom) and not node.level
                 else [])
        yield from ((node.lineno, n) for n in names)


def test_no_test_file_imports_another():
    found = ["%s:%d imports %s" % (path.name, line, n)
             for path in sorted(TESTS.glob("test_*.py"))
             for line, n in imports(path) if n.split(".")[0].startswith("test_")]
    assert not found, "take it from tests/support: " + "; ".join(found)


def test_nothing_imports_conftest():
    files = [p for p in sorted(TESTS.rglob("*.py")) if p.name != "conftest.py"]
    found = ["%s:%d" % (path.relative_to(TESTS.parent), line)
             for path in files + sorted(BENCH.glob("*.py"))
             for line, n in imports(path) if n.split(".")[0] == "conftest"]
    assert not found, "conftest is pytest's; take it from tests/support: " + "; ".join(found)
