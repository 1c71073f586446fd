"""The hidden galaxy as the live process of a handout holds it: the Linux
file under gdb, stopped at main and then run to its end, the Windows file
under winedbg, stopped at fill_starbase.  Addresses come from the files'
symbol tables; nothing is read from the source."""

from . import gdb, store, winedbg
from .binfile import pe, pe_symbols

NAME = b"DARK SECRET GALAXY"

LINUX_STEPS = """
stop("*main")
out["at"] = addr("sc")
out["sc"] = read(out["at"], 61)
out["name"] = cstr(word(out["at"]))
finish()
"""


def _galaxy(at, block, name):
    record = store.record(block)
    return {"name": name, "distance": record["distance"],
            "inhabited": record["inhabited"],
            "message": store.cstring(block[store.MESSAGE]),
            # the record's own links and the bytes nothing writes
            "sound": (record["message"] == at + 40 and record["next"] == 0
                      and record["prev"] == 0 and block[60] == 0
                      and block[store.UNUSED] == bytes(16))}


def linux(program):
    """The hidden galaxy at main, and the report and status of the run."""
    (galaxy,) = linux_many([program])
    if isinstance(galaxy, RuntimeError):
        raise galaxy
    return galaxy


def linux_many(programs):
    """linux() of each program, all in one gdb; for a program gdb could not
    drive, a RuntimeError saying why.  The steps name the program's own
    symbols alone, so gdb need not read the libraries'."""
    galaxies = []
    for out in gdb.sessions(programs, LINUX_STEPS, libraries=False):
        if isinstance(out, RuntimeError):
            galaxies.append(out)
            continue
        galaxy = _galaxy(out["at"], out["sc"], out["name"])
        galaxy.update(report=out["stdout"], stderr=out["stderr"],
                      exit=out["exit"])
        galaxies.append(galaxy)
    return galaxies


def windows(program):
    """The hidden galaxy before the fill."""
    syms = pe_symbols(pe(program))
    stop, at = syms["_fill_starbase"][0], syms["_sc"][0]
    # The record's name is its first word: read where it points, in the same stop.
    block, name = winedbg.dump(program, stop, [(at, 61)], through=[(at, 32)])
    return _galaxy(at, block, store.cstring(name))


def problems(galaxy, message):
    """What differs from a sound hidden galaxy carrying `message` (str)."""
    want = {"name": NAME, "distance": 31337, "inhabited": 1,
            "message": message.encode(), "sound": True}
    return ["%s is %r, not %r" % (k, galaxy[k], v)
            for k, v in want.items() if galaxy[k] != v]
