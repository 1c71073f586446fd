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
