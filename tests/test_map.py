"""The code's map (docs/code-map.md) names every file of the program, the
tools, the build, the benchmark and CI: a file added without a line there
fails here."""

import re
import subprocess

import pytest

from probe import ROOT

PLACES = ("tools", "src", "cmake", "bench", "examples", ".ci", "CMakeLists.txt", "CMakePresets.json",
          "Makefile", "pytest.ini")


def tracked():
    """The files of PLACES that git tracks; the test skipped outside a checkout."""
    try:
        return subprocess.run(["git", "-C", str(ROOT), "ls-files", *PLACES], check=True,
                              capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("needs git and a checkout")


def named():
    """Everything the map writes in backticks, each of several words apart."""
    text = (ROOT / "docs/code-map.md").read_text()
    return {w for span in re.findall(r"`([^`]+)`", text) for w in re.split(r"[\s,]+", span)}


def test_the_map_names_every_file():
    listed = tracked()
    words = named()
    # A file by its name or path, or a folder of data by its own line
    # (`templates/`, `expected/`).
    missing = [path for path in listed
               if not ({path, path.split("/")[-1]} & words
                       or path.count("/") > 1 and path.split("/")[-2] + "/" in words)]
    assert missing == [], "files the map does not name: %s" % ", ".join(missing)


def test_every_file_the_map_names_is_there():
    listed = tracked()
    names = set(listed) | {p.split("/")[-1] for p in listed} | {
        part + "/" for p in listed for part in p.split("/")[:-1]}
    text = (ROOT / "docs/code-map.md").read_text()
    firsts = [w for row in re.findall(r"^\| `([^|]+)\|", text, re.M)
              for w in re.findall(r"`?([^`,\s]+)`?", row)]
    assert [w for w in firsts if w not in names and w != "file"] == []
