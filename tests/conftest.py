import pytest

from probe import wine

WINE = {}


@pytest.fixture(scope="session")
def wine_session():
    """One wineserver, with Wine's helpers, for the whole session; None, or
    why Wine cannot start."""
    try:
        wine.start()
    except wine.WineError as e:
        WINE["error"] = str(e)
    yield WINE.get("error")
    wine.stop()


@pytest.fixture(autouse=True)
def _wine_for_windows_tests(request):
    """A Windows test runs in the session's Wine, or is skipped when Wine
    cannot start: test_wine_starts alone fails, with Wine's own words."""
    if request.node.get_closest_marker("windows"):
        if request.getfixturevalue("wine_session"):
            pytest.skip("Wine cannot start (see test_wine_starts)")


# One run of the Linux handout under gdb, with the store read at each
# stage of its life: before the initialiser, at main, after the fill, at exit.
STAGES = ("*__libc_csu_gala", "*main", "*print_starbase", "_exit")
TRACE = """
calls = counter(%r)
stop(%r)
out["addr"] = {s: addr(s) for s in ("starbase", "sc", "galaxy_name")}
out["names"] = [word(out["addr"]["galaxy_name"] + 4 * i) for i in range(6)]
out["texts"] = [cstr(p) for p in out["names"]]
for where in %r:
    if where != %r:
        stop(where)
    out[where] = {"starbase": read(out["addr"]["starbase"], 120),
                  "sc": read(out["addr"]["sc"], 61)}
finish()
out["initialiser_calls"] = calls.hits
""" % (STAGES[0], STAGES[0], STAGES, STAGES[0])


@pytest.fixture(scope="session")
def linux_trace():
    from probe import LINUX, gdb
    return gdb.session(LINUX, TRACE)


@pytest.fixture(scope="session")
def message(linux_trace):
    """The hidden message, as the Linux process holds it at main."""
    from probe import store
    return store.cstring(linux_trace["*main"]["sc"][store.MESSAGE])


# A set of handouts written by hand, laid out as tools/handouts lays one out
# (answer key, learners, mail merge, course.json, MANIFEST, each learner's
# folder and zip), with messages from a course key as the tools derive them,
# but tiny stand-ins for the programs: for the server's and the grader's
# tests, which need no compiler.
SMALL_KEY = bytes(range(32))
SMALL_ROSTER = (("ada", "ada@example.org"), ("bob", "bob@example.org"),
                ("cy", "Cy@Example.org"))


def write_set(out, roster=SMALL_ROSTER, deadline=None, timezone="UTC",
              key=SMALL_KEY, words="Reverse engineering", hand_in="Hand in the message.",
              course=None):
    import io
    import zipfile
    from pathlib import Path
    from course import courserecord, courseset, message, packing
    out = Path(out)
    ids = [i for i, _ in roster]
    messages = message.derive_all(key, ids)
    course = course or courserecord.made(timezone, deadline, words, hand_in)
    (out / courseset.FOLDER).mkdir(parents=True)
    answers = []
    for ident, _ in roster:
        folder = out / courseset.FOLDER / ident
        folder.mkdir()
        sums = []
        for program in courseset.PROGRAMS:
            (folder / program).write_bytes(b"a stand-in for %s of %s\n" % (
                program.encode(), ident.encode()))
            sums.append("%s  %s\n" % (courseset.sha256(folder / program), program))
        (folder / courseset.SUMS).write_text("".join(sums))
        (folder / courseset.TASK).write_text(packing.task(ident, sums, course))
        (folder / courseset.BUILDINFO).write_text("a stand-in\n")
        data = io.BytesIO()
        with zipfile.ZipFile(data, "w") as z:
            for f in sorted(folder.iterdir()):
                z.write(f, "%s/%s" % (ident, f.name))
        (out / courseset.FOLDER / (ident + ".zip")).write_bytes(data.getvalue())
        answers.append([ident, messages[ident][0]] + [s.split()[0] for s in sums])
    courseset.write_table(out / courseset.ANSWERS, courseset.ANSWERS_HEADER, answers)
    courseset.write_table(out / courseset.LEARNERS, courseset.LEARNERS_HEADER,
                          [[i, i, e, "", ""] for i, e in roster])
    courseset.write_table(out / courseset.MAILMERGE, courseset.MAILMERGE_HEADER,
                          [[i, e, "learners/%s.zip" % i] for i, e in roster])
    courseset.write_course(out / courseset.COURSE, course)
    (out / courseset.BUILDINFO).write_text("a stand-in\n")
    courseset.write_manifest(out)
    courseset.publish(out, 0o022)
    return out
