import pytest

from harness import run


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    """The first Wine start builds the prefix and talks about it; do that
    before any test reads a Windows run's output."""
    run.boot_wine()


# One run of the Linux deliverable under gdb, with the store read at each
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
    from harness import LINUX, gdb
    return gdb.session(LINUX, TRACE)


@pytest.fixture(scope="session")
def message(linux_trace):
    """The hidden message, as the Linux process holds it at main."""
    from harness import store
    return store.cstring(linux_trace["*main"]["sc"][store.MESSAGE])
