"""The pictures of docs/pictures/ (`make pictures`): made from the pages as
they are now (SOURCES names the sha256 of every file the pages are drawn
from), small PNGs of their widths, shown in README.md and docs/server.md,
and made afresh by examples/pictures.py in headless Chromium."""

import hashlib
import os
import re
import shutil
import struct
import subprocess

import pytest

from course.sets import serverfiles
from probe import ROOT
from support.tools import load

PICTURES = ROOT / "docs/pictures"
WIDTHS = {"learner-phone.png": 360, "learner-desktop.png": 1280, "instructor.png": 1280}
MOST = 400 * 1024               # bytes, all of them together
SHOWN_IN = {"README.md": "docs/pictures/", "docs/server.md": "pictures/"}
SERVER = "tools/course/server/"


def sources():
    """SOURCES as it would be made now: every template, the stylesheet and
    the picture's module, by path, each with its sha256."""
    paths = sorted([SERVER + "style.css", SERVER + "picture.py"] + [
        SERVER + "templates/" + p.name for p in (ROOT / SERVER / "templates").glob("*.html")])
    return "".join("%s  %s\n" % (hashlib.sha256((ROOT / p).read_bytes()).hexdigest(), p)
                   for p in paths)


def size(png):
    """(width, height) of a PNG, from its IHDR."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    return struct.unpack(">II", png[16:24])


def test_the_pictures_were_made_from_the_pages_as_they_are():
    kept = (PICTURES / "SOURCES").read_text()
    stale = sorted(set(kept.splitlines()) ^ set(sources().splitlines()))
    assert stale == [], ("docs/pictures/ were made from other pages (%s): run make pictures"
                         % ", ".join(sorted({l.split()[-1] for l in stale})))


def test_the_pictures_are_small_pngs_of_their_widths():
    found = {p.name: p.read_bytes() for p in PICTURES.glob("*.png")}
    assert {n: size(b)[0] for n, b in found.items()} == WIDTHS
    assert all(size(b)[1] >= 600 for b in found.values())       # whole pages, not a strip
    total = sum(map(len, found.values()))
    assert total <= MOST, "docs/pictures/: %d KB of PNG" % (total // 1024)


@pytest.mark.parametrize("page", sorted(SHOWN_IN))
def test_the_pictures_are_shown(page):
    text = (ROOT / page).read_text()
    shown = set(re.findall(r"!\[[^]]+\]\(([^)]+\.png)\)", text))
    assert shown == {SHOWN_IN[page] + n for n in WIDTHS}


@pytest.mark.xdist_group("browser")
@pytest.mark.skipif(not (shutil.which("chromium") and shutil.which("chromedriver")),
                    reason="needs Debian's chromium and chromium-driver")
def test_make_pictures_makes_them_from_a_real_run(tmp_path):
    """Into a folder of the test's, the course it runs beside it; a link
    left in the folder is replaced, never written through."""
    out = tmp_path / "pictures"
    out.mkdir()
    theirs = tmp_path / "theirs"
    theirs.write_text("mine\n")
    for name in ("instructor.png", "instructor.png.new"):
        (out / name).symlink_to(theirs)
    done = subprocess.run(["/usr/bin/python3", str(ROOT / "examples/pictures.py"), str(out),
                           str(tmp_path / "course")], capture_output=True, text=True,
                          timeout=180 * load(), stdin=subprocess.DEVNULL,
                          env=dict(os.environ, TZ="America/St_Johns"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "demo: pictures" in done.stdout
    assert theirs.read_text() == "mine\n"
    (out / "instructor.png.new").unlink()
    assert not any(p.is_symlink() for p in out.iterdir())
    made = {p.name: p.read_bytes() for p in out.iterdir()}
    assert {n: size(made[n])[0] for n in WIDTHS} == WIDTHS
    assert made["SOURCES"].decode() == sources()
    assert sorted(made) == sorted(list(WIDTHS) + ["SOURCES"])
    assert all(oct(p.stat().st_mode & 0o777) == "0o644" for p in out.iterdir())
    assert serverfiles.path(tmp_path / "course/set", serverfiles.DB).exists()
