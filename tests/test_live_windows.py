"""The store in the live Windows process, through winedbg under Wine."""

import pytest

from probe import MESSAGE, WINDOWS, store, winedbg
from probe.binfile import pe, pe_symbols

pytestmark = pytest.mark.windows


# The start-up code runs the constructor list before main, so the hidden
# record is complete on entry to main already.
@pytest.mark.parametrize("where", ["_main", "_fill_starbase"])
def test_hidden_record_before_the_fill(where):
    syms = pe_symbols(pe(WINDOWS))
    sc, base = syms["_sc"][0], syms["_starbase"][0]
    stop = syms[where][0]
    names, starbase, block = winedbg.dump(
        WINDOWS, stop, [(syms["_galaxy_name"][0], 24), (base, 120), (sc, 61)])
    record = store.record(block)
    (name,) = winedbg.dump(WINDOWS, stop, [(record["name"], 20)])

    assert starbase == bytes(120)
    assert record == {"name": int.from_bytes(names[20:], "little"),
                      "distance": 31337, "inhabited": 1, "message": sc + 40,
                      "next": 0, "prev": 0}
    assert store.cstring(name) == b"DARK SECRET GALAXY"
    assert block[store.UNUSED] == bytes(16)
    assert block[store.MESSAGE] == MESSAGE.encode() + b"\0"


def test_initialiser_runs_once():
    syms = pe_symbols(pe(WINDOWS))
    assert winedbg.hits(WINDOWS, syms["___libc_csu_gala"][0]) == 1
