#!/usr/bin/python3
"""pictures.py DIR [COURSE]: the pictures of docs/pictures/, from a real
run: the example course (demo.py) and, while its server runs, Debian's
headless Chromium through chromedriver: a learner's page on a phone (360
px) and on a desktop (1280 px), the instructor's class page with its
picture.

The course goes into COURSE, kept, or into a folder of its own that it
removes at the end.  Writes DIR/learner-phone.png, learner-desktop.png,
instructor.png and SOURCES, the sha256 of each file the pages are made
from (sha256sum -c reads it), by which tests/test_pictures.py tells
pictures gone stale.
Status 0: made; 1: a step failed; 2: DIR is no folder."""

import base64
import hashlib
import io
import os
import shutil
import sys
import tempfile
from pathlib import Path

import demo

SERVER = Path("tools/course/server")
# What the pages are drawn from: their templates, the stylesheet, the picture.
SOURCES = sorted(str(p) for p in [SERVER / "style.css", SERVER / "picture.py"] + [
    SERVER / "templates" / t.name for t in (demo.ROOT / SERVER / "templates").glob("*.html")])
WHO = demo.WRONG                # hands in again in the browser, and right
SHOTS = [("learner-phone.png", 360, True), ("learner-desktop.png", 1280, False)]


def sources():
    """SOURCES' text: the sha256 and path of each, from the project's folder."""
    return "".join("%s  %s\n" % (hashlib.sha256((demo.ROOT / p).read_bytes()).hexdigest(), p)
                   for p in SOURCES)


def browser(home):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "chromium"
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=%s" % home):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "chromedriver",
                                              log_path=os.devnull), options=options)
    driver.set_page_load_timeout(30)
    return driver


def submit(b, button):
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
    page = b.find_element(By.TAG_NAME, "html")
    b.find_element(By.CSS_SELECTOR, button).click()
    WebDriverWait(b, 20, ignored_exceptions=(WebDriverException,)).until(
        expected_conditions.staleness_of(page))


def shot(b, path, width, phone):
    """The whole page at `width` CSS pixels, one device pixel each."""
    metrics = dict(width=width, height=800, deviceScaleFactor=1, mobile=phone)
    b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    metrics["height"] = b.execute_script("return document.documentElement.scrollHeight")
    b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    png = base64.b64decode(b.execute_cdp_cmd("Page.captureScreenshot",
                                             {"format": "png"})["data"])
    put(path, small(png))


def small(png):
    """The PNG in a palette of its own 256 colours: a quarter of the bytes,
    and text and charts as sharp."""
    from PIL import Image
    out = io.BytesIO()
    Image.open(io.BytesIO(png)).convert("RGB").quantize(256).save(out, "PNG", optimize=True)
    return out.getvalue()


def put(path, data):
    """A file of the project's docs, for everyone to read, in place at once:
    written to a new file of its own (never through a link left in the
    folder), then moved over the old one.  A failure to write is said with
    the file's name."""
    try:
        fd, part = tempfile.mkstemp(dir=path.parent, prefix=".%s." % path.name)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.chmod(part, 0o644)
            os.replace(part, path)
        except BaseException:
            os.unlink(part)
            raise
    except OSError as e:
        raise demo.Failed("%s: %s" % (path, e.strerror or e)) from None


def pictures(folder):
    def taken(out, url, sets):
        try:
            from selenium.common.exceptions import WebDriverException
            import PIL  # noqa: F401
        except ImportError as e:
            raise demo.Failed("%s: tools/setup test installs it" % e)
        try:
            drawn(url, sets)
        except WebDriverException as e:
            raise demo.Failed("chromium: %s" % (str(e).strip().splitlines() or ["?"])[0])
        put(folder / "SOURCES", sources().encode())
        demo.say("pictures", "%s: %s" % (folder, ", ".join(
            n for n in [s[0] for s in SHOTS] + ["instructor.png", "SOURCES"])))

    def drawn(url, sets):
        from selenium.webdriver.common.by import By
        codes = {r["id"]: r["code"] for r in demo.table(sets / "server/codes.csv")}
        messages = {r["id"]: r["message"] for r in demo.table(sets / "answers.csv")}
        with tempfile.TemporaryDirectory(prefix="starchart-chromium-") as home:
            b = browser(home)
            try:
                b.get(url)
                b.find_element(By.ID, "id").send_keys(WHO)
                b.find_element(By.ID, "code").send_keys(codes[WHO])
                submit(b, "form[action='/sign-in'] button")
                b.find_element(By.ID, "message").send_keys(messages[WHO])
                submit(b, "form[action='/hand-in'] button")
                for name, width, phone in SHOTS:
                    shot(b, folder / name, width, phone)
                submit(b, "form[action='/sign-out'] button")
                b.find_element(By.ID, "token").send_keys(
                    (sets / "server/instructor-token").read_text().strip())
                submit(b, "form[action='/instructor/sign-in'] button")
                shot(b, folder / "instructor.png", 1280, False)
            finally:
                b.quit()
    return taken


def main(argv):
    if len(argv) not in (1, 2) or not Path(argv[0]).is_dir():
        print("usage: examples/pictures.py DIR [COURSE] (DIR a folder there; COURSE a "
              "new folder for the course, as demo.py takes it)", file=sys.stderr)
        return 2
    if argv[1:]:
        return demo.main(argv[1:], pictures(Path(argv[0]).absolute()))
    scratch = tempfile.mkdtemp(prefix="starchart-pictures-")    # its own, and gone after
    try:
        return demo.main([str(Path(scratch) / "course")], pictures(Path(argv[0]).absolute()))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        demo.say("removed", "%s, the course's folder" % scratch)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
