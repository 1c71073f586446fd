"""The store in the live Linux process, through gdb."""

import pytest

from probe import GOLDEN, LINUX, MESSAGE, gdb, store

GOLDEN = GOLDEN[LINUX]
DISTANCES = [int(row.rsplit(b" | ", 1)[1]) for row in GOLDEN.splitlines()[3:]]


def hidden(stage):
    return store.record(stage["sc"])


def test_store_is_zero_before_the_initialiser(linux_trace):
    stage = linux_trace["*__libc_csu_gala"]
    assert stage["starbase"] == bytes(120)
    assert stage["sc"] == bytes(61)


def test_initialiser_runs_once(linux_trace):
    assert linux_trace["initialiser_calls"] == 1


def test_hidden_record_is_complete_at_main(linux_trace):
    stage = linux_trace["*main"]
    assert stage["starbase"] == bytes(120)
    sc = linux_trace["addr"]["sc"]
    assert hidden(stage) == {
        "name": linux_trace["names"][5], "distance": 31337, "inhabited": 1,
        "message": sc + 40, "next": 0, "prev": 0}
    assert linux_trace["texts"][5] == b"DARK SECRET GALAXY"
    assert stage["sc"][store.UNUSED] == bytes(16)


def test_message_is_the_answer_key_of_dist(message):
    assert message.decode() == MESSAGE


def test_message_is_built_from_the_visible_names(linux_trace, message):
    text = linux_trace["*main"]["sc"][store.MESSAGE]
    assert len(message) == 20 and text[20] == 0
    assert message.count(b"_") == 3
    letters = set(b"".join(linux_trace["texts"][:5]))
    assert all(c in letters for c in message.replace(b"_", b""))


def test_fill_links_the_five_records_to_sc(linux_trace):
    base = linux_trace["addr"]["starbase"]
    records = store.starbase(linux_trace["*print_starbase"]["starbase"])
    for i, r in enumerate(records):
        assert r == {"name": linux_trace["names"][i], "distance": DISTANCES[i],
                     "inhabited": 0, "message": 0,
                     "next": base + 24 * (i + 1),
                     "prev": base + 24 * (i - 1) if i else 0}
    assert records[4]["next"] == linux_trace["addr"]["sc"]
    assert linux_trace["texts"][:5] == [b"NGS 2366", b"Andromeda", b"Messier",
                                        b"Sombrero", b"Triangulum"]


def test_nothing_after_start_up_touches_sc(linux_trace):
    at_main = linux_trace["*main"]["sc"]
    assert linux_trace["*print_starbase"]["sc"] == at_main
    assert linux_trace["_exit"]["sc"] == at_main
    assert linux_trace["_exit"]["sc"][store.UNUSED] == bytes(16)
    assert linux_trace["exit"] == 0
    assert linux_trace["stdout"] == GOLDEN


@pytest.mark.parametrize("offsets, touches", [
    ((0,), 1),                  # the name, once: the watch itself works
    ((24, 28, 32, 36), 0),      # the unused bytes, for the whole run
], ids=["name", "unused"])
def test_accesses_to_sc(offsets, touches):
    out = gdb.session(LINUX, """
stop("*__libc_csu_gala")
sc = addr("sc")
watches = [counter("*(int *)%%d" %% (sc + o), watch=True) for o in %r]
finish()
out["touches"] = sum(w.hits for w in watches)
""" % (offsets,))
    assert out["touches"] == touches


def test_chains_at_exit(linux_trace):
    base, sc = linux_trace["addr"]["starbase"], linux_trace["addr"]["sc"]
    final = linux_trace["_exit"]
    memory = {base + 24 * i: r for i, r in
              enumerate(store.starbase(final["starbase"]))}
    memory[sc] = hidden(final)

    def walk(start, link):
        seen, at = [], start
        while at:
            seen.append(at)
            at = memory[at][link]
            assert len(seen) <= 6
        return seen

    records = [base + 24 * i for i in range(5)]
    assert walk(base, "next") == records + [sc]
    assert walk(sc, "prev") == [sc]
    assert walk(records[4], "prev") == records[::-1]
    assert [memory[a]["name"] for a in records + [sc]] == linux_trace["names"]


def report_after(steps):
    """The report of a run whose records were changed just before
    print_starbase."""
    out = gdb.session(LINUX, 'stop("*print_starbase")\n'
                             'base = addr("starbase")\n' + steps + "finish()\n")
    assert out["exit"] == 0
    return out["stdout"].splitlines()


@pytest.mark.parametrize("value, life", [
    (1, b"        INHABITED"),
    (2, b" IS NOT INHABITED"),
    (-1, b" IS NOT INHABITED"),
    (0x101, b" IS NOT INHABITED"),
])
def test_only_exactly_one_is_inhabited(value, life):
    rows = report_after("write(base + 24 * 2 + 8, %d)\n" % value)
    assert rows[5] == b"    Messier | " + life + b" | %d" % DISTANCES[2]
    assert rows[3:5] + rows[6:] == GOLDEN.splitlines()[3:5] + GOLDEN.splitlines()[6:]


def test_long_name_is_printed_whole():
    rows = report_after('write(base, word(addr("galaxy_name") + 20))\n')
    assert rows[3] == b"DARK SECRET GALAXY |  IS NOT INHABITED | %d" % DISTANCES[0]


def test_message_follows_the_names_as_they_stand_at_start_up(message):
    """Rewrite every visible name before the initialiser runs: each copied
    character of the message must change with its name."""
    out = gdb.session(LINUX, """
stop("*__libc_csu_gala")
for i in range(5):
    p = word(addr("galaxy_name") + 4 * i)
    write(p, bytes(c | 0x80 for c in cstr(p)))
stop("*main")
out["message"] = cstr(addr("sc") + 40)
""")
    assert out["message"] == bytes(c if c == ord("_") else c | 0x80
                                   for c in message)
