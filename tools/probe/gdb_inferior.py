# Loaded into gdb by gdb.py, in a scratch folder that holds the steps script
# (steps.py) and the list of programs to drive (programs.txt: one folder
# name a line, each folder holding `program`).  Each program in turn is
# loaded, driven once by the steps script, and killed if it still runs;
# what the script saw (`out`) goes to result.json, a list in the programs'
# order, and each program's output to its folder (stdout, stderr).
# settings.txt, if there, holds gdb settings for the whole session.  A
# program whose steps fail has its "error"; the others are still driven.
import json
import traceback

import gdb

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")

out = {}
_started = False
_here = "."


def _go():
    global _started
    if _started:
        gdb.execute("continue", to_string=True)
    else:
        _started = True
        gdb.execute("run >%s/stdout 2>%s/stderr" % (_here, _here), to_string=True)


def addr(symbol):
    """Run-time address of a symbol of the symbol table."""
    return int(gdb.parse_and_eval("(unsigned long)&%s" % symbol))


def stop(where):
    """Run or continue until the breakpoint `where` ("*fill_starbase")."""
    bp = gdb.Breakpoint(where, internal=True)
    _mine.append(bp)
    _go()
    hit = bp.hit_count
    bp.delete()
    if not hit:
        raise RuntimeError("never stopped at " + where)


class _Counter(gdb.Breakpoint):
    def stop(self):
        self.hits += 1
        return False


def counter(where, watch=False):
    """A breakpoint that never stops; its .hits counts the passes.  With
    watch, a watchpoint on any access to the expression `where`, so that
    even a write of the value already there counts."""
    if watch:
        bp = _Counter(where, gdb.BP_WATCHPOINT, gdb.WP_ACCESS, internal=True)
    else:
        bp = _Counter(where, internal=True)
    bp.hits = 0
    _mine.append(bp)
    return bp


def finish():
    """Run on to the end; the exit status lands in out["exit"]."""
    _go()
    out["exit"] = int(gdb.parse_and_eval("$_exitcode"))


def read(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def word(address):
    return int.from_bytes(read(address, 4), "little")


def write(address, data):
    """Write bytes, or an int as one signed 32-bit word."""
    if isinstance(data, int):
        data = data.to_bytes(4, "little", signed=True)
    gdb.selected_inferior().write_memory(address, data)


def cstr(address):
    text = b""
    while b"\0" not in text:
        text += read(address + len(text), 16)
    return text[:text.index(b"\0")]


def _encode(value):
    if isinstance(value, bytes):
        return {"hex": value.hex()}
    raise TypeError(type(value))


def _clear():
    """Nothing of one program's run reaches the next: its process, its
    breakpoints, its exit status."""
    try:
        if gdb.selected_inferior().pid:
            gdb.execute("kill", to_string=True)
    except gdb.error:
        pass
    for bp in _mine:
        try:
            bp.delete()
        except RuntimeError:
            pass            # deleted already
    del _mine[:]
    gdb.set_convenience_variable("_exitcode", None)


_mine = []
_results = []
try:
    with open("settings.txt") as f:
        for _line in f.read().splitlines():
            gdb.execute(_line)
    with open("steps.py") as f:
        _steps = compile(f.read(), "steps.py", "exec")
    with open("programs.txt") as f:
        _programs = f.read().split()
except Exception:
    _programs, _results = [], [{"error": traceback.format_exc()}]
for _here in _programs:
    out, _started = {}, False
    try:
        gdb.execute("file %s/program" % _here, to_string=True)
        exec(_steps, dict(globals()))
    except Exception:
        out["error"] = traceback.format_exc()
    _clear()
    _results.append(out)
with open("result.json", "w") as f:
    json.dump(_results, f, default=_encode)
