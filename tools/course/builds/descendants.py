"""This process's descendants, found through /proc, stopped at once: what
an interrupted run does to the compilers and debuggers it started."""

import os
import signal


def find():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold anything, so from the right.
        fields = stat[stat.rindex(b")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [os.getpid()]
    while todo:
        for child in parents.get(todo.pop(), ()):
            out.append(child)
            todo.append(child)
    return out


def send(pid, signum):
    try:
        os.kill(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def kill():
    """Every one stopped before any is killed: a process killed first would
    leave its children to init, out of this tree and still running (ninja
    runs each compiler in a process group of its own), and one not yet
    stopped may start another meanwhile."""
    stopped = set()
    while True:
        found = [pid for pid in find() if pid not in stopped]
        if not found:
            break
        for pid in found:
            send(pid, signal.SIGSTOP)
        stopped.update(found)
    for pid in stopped:
        send(pid, signal.SIGKILL)
