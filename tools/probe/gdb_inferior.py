# Loaded into gdb by gdb.py, in a scratch folder that holds the steps script
# (steps.py) and receives the result (result.json) and the program's output
# (stdout, stderr).  Helpers for the steps script, which drives one run of
# the program and leaves what it saw in `out`.
import json
import traceback

import gdb

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")

out = {}
_started = False


def _go():
    global _started
    if _started:
        gdb.execute("continue", to_string=True)
    else:
        _started = True
        gdb.execute("run >stdout 2>stderr", to_string=True)


def addr(symbol):
    """Run-time address of a symbol of the symbol table."""
    return int(gdb.parse_and_eval("(unsigned long)&%s" % symbol))


def stop(where):
    """Run or continue until the breakpoint `where` ("*fill_starbase")."""
    bp = gdb.Breakpoint(where, internal=True)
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


try:
    with open("steps.py") as f:
        exec(f.read())
except Exception:
    out["error"] = traceback.format_exc()
with open("result.json", "w") as f:
    json.dump(out, f, default=_encode)
