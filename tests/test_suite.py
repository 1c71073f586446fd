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


def test_the_files_are_handed_out_longest_first_as_measured():
    """The suite's order is tests/times.txt's: the measured files first,
    the longest test's first (but those that need no Wine when the session
    begins without its prefix), then the rest; and it names no test file
    that is gone."""
    import subprocess
    import sys
    from probe import wine
    measured = [line.split()[0] for line in (TESTS / "times.txt").read_text().splitlines()
                if line.strip() and not line.startswith("#")]
    assert [n for n in measured if not (TESTS / n).is_file()] == []
    proc = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q",
                           "-p", "no:cacheprovider", str(TESTS)], cwd=TESTS.parent / "tools",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr
    files = []
    for line in proc.stdout.splitlines():
        name = line.split("::")[0].rsplit("/", 1)[-1]
        if "::" in line and name not in files:
            files.append(name)
    ranked = [n for n in files if n in measured]
    assert files[:len(ranked)] == ranked
    if (wine.prefix() / "system.reg").exists():     # else WITHOUT_WINE's come first
        assert ranked == [n for n in measured if n in ranked]
