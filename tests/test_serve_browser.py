"""The course server in a real browser: Debian's chromium, headless, driven by
chromedriver through selenium, against tools/serve on a loopback port.  A
learner signs in, downloads their zip, hands in a wrong then the right
message; the instructor signs in, sees it, and downloads the grades.  Every
page fits a phone's width and a desktop's, and keeps to WCAG 2.1 A and AA
as axe-core (from npm, into build/axe) checks it."""

import json
import os
import shutil
import subprocess
import time

import pytest

from probe import ROOT
from support.web import answers, course, process, table_of  # noqa: F401  (fixtures)

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
# One browser for the file's tests, on one worker: chromium takes about
# 3 s of CPU to start and stop.
pytestmark = [pytest.mark.skipif(not (CHROMIUM and DRIVER),
                                 reason="needs Debian's chromium and chromium-driver"),
              pytest.mark.xdist_group("browser")]
SIZE = (1280, 800)


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    home = tmp_path_factory.mktemp("chromium")
    downloads = home / "downloads"
    downloads.mkdir()
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=%s" % (home / "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False})
    driver = webdriver.Chrome(service=Service(DRIVER, log_path=os.devnull),
                              options=options)
    driver.set_page_load_timeout(30)
    driver.downloads = downloads
    yield driver
    driver.quit()


@pytest.fixture
def browser(chromium):
    """The file's browser as new: no cookies of an earlier test's server
    (a cookie of 127.0.0.1 is any port's), no downloads, the usual size."""
    chromium.execute_cdp_cmd("Network.clearBrowserCookies", {})
    for f in chromium.downloads.iterdir():
        f.unlink()
    chromium.set_window_size(*SIZE)
    return chromium


def submit(b, button):
    """Click a form's button and wait for the next page.  While the page is
    being replaced chromium may answer "does not belong to the document"
    rather than "stale": that is asked again until the old page is gone."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
    page = b.find_element(By.TAG_NAME, "html")
    b.find_element(By.CSS_SELECTOR, button).click()
    WebDriverWait(b, 20, ignored_exceptions=(WebDriverException,)).until(
        expected_conditions.staleness_of(page))


def downloaded(folder, name, timeout=20):
    path = folder / name
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and not list(folder.glob("*.crdownload")):
            return path.read_bytes()
        time.sleep(0.1)
    raise AssertionError("no %s in %s: %s" % (name, folder, list(folder.iterdir())))


def test_a_learner_and_the_instructor_in_a_browser(course, process, browser):
    from selenium.webdriver.common.by import By
    server = process(course)
    messages, code = answers(course), server.codes()["bob"]
    b = browser
    b.get(server.url)
    assert b.find_element(By.CSS_SELECTOR, "label[for=id]").text == "Your id"   # a plain CSV
    b.find_element(By.ID, "id").send_keys("bob@example.org")
    b.find_element(By.ID, "code").send_keys(code.upper())
    submit(b, "form[action='/sign-in'] button")
    assert b.find_element(By.TAG_NAME, "h1").text == "bob"

    b.find_element(By.LINK_TEXT, "Download bob.zip").click()
    assert downloaded(b.downloads, "bob.zip") == (course / "learners/bob.zip").read_bytes()

    for message, result, words in [("not the message", "wrong", "not correct"),
                                   (messages["bob"], "correct", "correct")]:
        b.find_element(By.ID, "message").send_keys(message)
        submit(b, "form[action='/hand-in'] button")
        shown = b.find_element(By.ID, "result")
        assert shown.get_attribute("data-result") == result
        assert shown.text.split(":")[0] == words
    submit(b, "form[action='/sign-out'] button")
    assert b.find_elements(By.ID, "code")

    b.find_element(By.ID, "token").send_keys(server.token())
    submit(b, "form[action='/instructor/sign-in'] button")
    assert b.find_element(By.TAG_NAME, "h1").text == "Instructor"
    row = [r for r in b.find_elements(By.CSS_SELECTOR, "#learners tbody tr")
           if r.find_element(By.TAG_NAME, "td").text == "bob"][0]
    cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
    assert cells[1] and cells[2] == "2" and cells[3]      # downloaded, 2 hand-ins, solved
    b.find_element(By.LINK_TEXT, "grades.csv").click()
    grades = {r["id"]: r for r in table_of(downloaded(b.downloads, "grades.csv"))}
    assert grades["bob"]["correct"] == "1" and grades["bob"]["note"] == "2 hand-ins"
    assert grades["ada"]["correct"] == ""


LONG = "maximiliane.vandenberghe-oyelaran@student.faculty-of-engineering.example.edu"
NATURAL = "@._-"                # what an id may wrap after
# Where the text of each element matching a selector wraps onto a new line,
# as the browser laid it out: the character before each wrap, " " where the
# wrap is at a blank.
BREAKS = """
return Array.from(document.querySelectorAll(arguments[0])).map(function (el) {
  var walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT), out = [], last = null;
  var blank = false;
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    for (var i = 0; i < node.length; i++) {
      if (!node.data[i].trim()) { blank = true; continue; }
      var r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
      var top = r.getBoundingClientRect().top;
      if (last && top > last.top + 2) { out.push(blank ? " " : last.ch); }
      last = {top: top, ch: node.data[i]};
      blank = false;
    }
  }
  return [el.textContent, out];
});
"""


@pytest.mark.parametrize("width, height", [(360, 740), (1280, 800)], ids=["phone", "desktop"])
def test_no_page_scrolls_sideways(tmp_path, process, browser, width, height):
    """Every page, at a phone's size and a desktop's, with a long id, hand-ins
    (one a long answer without a blank), an alert, the class's picture, a late policy of steps and a decision in
    long words: nothing wider than the window."""
    from course.sets import courserecord
    from support.sets import write_set
    from support.web import hand_in, instructor, signed_in
    from selenium.webdriver.common.by import By
    zone = "America/Argentina/Buenos_Aires"
    out = write_set(tmp_path / "set", ((LONG, LONG), ("bob", "bob@example.org")),
                    course=courserecord.made(zone, "2099-01-01T12:00", "Reverse engineering",
                                             "Hand in the message.", late_text=(
                                                 "until 2099-01-02 90%; until 2099-01-05 "
                                                 "70%; until 2099-01-09T12:00 40%")))
    server = process(out)
    messages = answers(out)
    learner = signed_in(server, LONG)
    for message in ("a wrong guess", "a_long_wrong_guess" * 5, messages["bob"], messages[LONG]):
        hand_in(learner, message)
    hand_in(signed_in(server, "bob"), messages[LONG])
    boss = instructor(server)
    assert boss.post("/instructor/decision", {
        "id": LONG, "decision": "percent", "percent": "12.5",
        "reason": "https://forum.example.edu/" + "alongunbrokenthreadname" * 4}).status == 200
    b = browser
    b.set_window_size(width, height)

    def fits(what):
        inner = b.execute_script("return window.innerWidth")
        wide = b.execute_script("return document.documentElement.scrollWidth")
        b.save_screenshot(str(tmp_path / ("%s-%d.png" % (what, width))))
        assert wide <= inner, "%s: %d px wide in a %d px window" % (what, wide, inner)
        # ids wrap after their natural breaks, headings between words
        for text, after in b.execute_script(BREAKS, "h1, #learners td:first-child, "
                                            "#alerts td:nth-child(-n+2), "
                                            "#decisions td:first-child"):
            assert all(c in NATURAL for c in after), (what, text, after)
        for text, after in b.execute_script(BREAKS, "h2, th, figcaption strong"):
            assert all(c in NATURAL + " " for c in after), (what, text, after)

    b.get(server.url)
    fits("sign-in")
    b.find_element(By.ID, "id").send_keys(LONG)
    b.find_element(By.ID, "code").send_keys(server.codes()[LONG])
    submit(b, "form[action='/sign-in'] button")
    fits("learner")
    submit(b, "form[action='/sign-out'] button")
    b.find_element(By.ID, "token").send_keys(server.token())
    submit(b, "form[action='/instructor/sign-in'] button")
    assert b.find_elements(By.CSS_SELECTOR, "figure svg")
    fits("instructor")
    smallest = b.execute_script(
        "return Math.min.apply(null, Array.from(document.querySelectorAll('figure svg text'))"
        ".map(function (t) { return t.getBoundingClientRect().height; }))")
    assert smallest >= 9, "chart labels %.1f px high in a %d px window" % (smallest, width)



# axe-core from the npm registry, at one version, into build/ (never kept
# in the repository): the rules of WCAG 2.1 A and AA.
AXE_VERSION = "4.10.3"
AXE_HOME = ROOT / "build" / "axe" / AXE_VERSION
AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]
AXE_RUN = """
var done = arguments[arguments.length - 1];
axe.run(document, {runOnly: {type: "tag", values: arguments[0]}, resultTypes: ["violations"]})
  .then(function (r) {
    done(r.violations.map(function (v) {
      return [v.id, v.help, v.nodes.slice(0, 5).map(function (n) { return n.target.join(" "); })];
    }));
  }, function (e) { done([["axe failed", String(e), []]]); });
"""


@pytest.fixture(scope="module")
def axe():
    """axe-core's script, installed with npm into build/axe/VERSION once (a
    folder of its own, then renamed into place: a run stopped half way
    leaves nothing that looks installed)."""
    script = AXE_HOME / "node_modules" / "axe-core" / "axe.min.js"
    if not script.exists():
        npm = shutil.which("npm")
        if not npm:
            pytest.skip("needs npm to install axe-core %s" % AXE_VERSION)
        work = AXE_HOME.with_name("%s.%d" % (AXE_VERSION, os.getpid()))
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        done = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--no-save",
                               "--prefix", str(work), "axe-core@" + AXE_VERSION],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, "npm install axe-core failed: %s" % done.stderr[-2000:]
        try:
            os.rename(work, AXE_HOME)
        except OSError:             # another run's is in place
            shutil.rmtree(work, ignore_errors=True)
    found = json.loads((AXE_HOME / "node_modules/axe-core/package.json").read_text())
    assert found["version"] == AXE_VERSION
    return script.read_text()


@pytest.mark.parametrize("width, height", [(360, 740), (1280, 800)], ids=["phone", "desktop"])
def test_every_page_is_accessible_and_fits(tmp_path, process, browser, axe, width, height):
    """Every page (sign-in, a refusal, the learner's with a hint taken and
    the walkthrough, one offered a hint, a wrong hand-in's, the instructor's, the staff's, the
    audit log, the hints, a grader's class) under axe-core's rules of
    WCAG 2.1 A and AA: no violation; and none wider than the window."""
    from selenium.webdriver.common.by import By
    from support.sets import write_set
    from selenium.webdriver.support.ui import Select
    from support.web import hand_in, instructor, signed_in
    out = write_set(tmp_path / "set", ((LONG, LONG), ("bob", "bob@example.org")),
                    deadline="2021-01-01T12:00", timezone="Pacific/Auckland")
    server = process(out)
    messages = answers(out)
    boss = instructor(server)
    walkthrough = {"text": "Break where the hidden galaxy is made.\nRead its table.",
                   "points": "20"}
    boss.post("/instructor/walkthrough", walkthrough)
    for cost, unit in (("10", "percent"), ("2", "points")):
        boss.post("/instructor/hints", {"text": "Look at " + LONG, "cost": cost, "unit": unit})
    learner = signed_in(server, LONG)
    hint = learner.get().text.split('name="hint" value="')[1].split('"')[0]
    learner.post("/hint", {"hint": hint})           # taken before the walkthrough is out
    boss.post("/instructor/walkthrough", {**walkthrough, "released": "1"})
    hand_in(learner, messages["bob"])       # an alert
    boss.post("/instructor/extension", {"id": "bob", "deadline": "2098-01-01T10:00"})
    b = browser
    b.set_window_size(width, height)
    b.set_script_timeout(60)
    seen = []

    def check(what):
        inner = b.execute_script("return window.innerWidth")
        wide = b.execute_script("return document.documentElement.scrollWidth")
        b.save_screenshot(str(tmp_path / ("%s-%d.png" % (what, width))))
        assert wide <= inner, "%s: %d px wide in a %d px window" % (what, wide, inner)
        b.execute_script(axe)
        violations = b.execute_async_script(AXE_RUN, AXE_TAGS)
        assert violations == [], (what, violations)
        seen.append(what)

    def sign_in_with(token):
        b.find_element(By.ID, "token").send_keys(token)
        submit(b, "form[action='/instructor/sign-in'] button")

    b.get(server.url)
    check("sign-in")
    b.get(server.url + "nowhere")
    check("refusal")
    b.get(server.url)
    b.find_element(By.ID, "id").send_keys(LONG)
    b.find_element(By.ID, "code").send_keys(server.codes()[LONG])
    submit(b, "form[action='/sign-in'] button")
    assert b.find_element(By.ID, "own-message").text == messages[LONG]
    assert b.find_elements(By.CSS_SELECTOR, ".hint-taken")
    assert not b.find_elements(By.ID, "next-hint")     # none offered past the answer
    check("learner")
    b.find_element(By.ID, "message").send_keys("not_a message")
    submit(b, "form[action='/hand-in'] button")
    assert "20 characters" in b.find_element(By.ID, "result").text
    check("hand-in")
    submit(b, "form[action='/sign-out'] button")
    b.find_element(By.ID, "id").send_keys("bob")       # his own deadline ahead: a hint offered
    b.find_element(By.ID, "code").send_keys(server.codes()["bob"])
    submit(b, "form[action='/sign-in'] button")
    assert b.find_elements(By.ID, "next-hint")
    check("learner offered a hint")
    submit(b, "form[action='/sign-out'] button")
    sign_in_with(server.token())
    check("instructor")
    b.get(server.url + "instructor/staff")
    b.find_element(By.ID, "name").send_keys("Ann " + "Lee-" * 10 + "Smith")
    assert Select(b.find_element(By.ID, "role")).first_selected_option.text == "viewer"
    Select(b.find_element(By.ID, "role")).select_by_value("grader")
    submit(b, "form[action='/instructor/staff'] button")
    issued = b.find_element(By.ID, "token").text
    check("staff")
    b.get(server.url + "instructor/audit")
    check("audit")
    b.get(server.url + "instructor/hints")
    check("hints")
    b.get(server.url)
    submit(b, "form[action='/sign-out'] button")
    sign_in_with(issued)
    assert b.find_element(By.TAG_NAME, "h1").text.endswith("(grader)")
    check("grader's class")
    assert len(seen) == 10
