#!/usr/bin/python3
"""Start-up cost of dist/starchart against two floors: a bare C program
making the same library calls, and one that writes the report in a single
write(2).  Then the cost of a course's handouts against the compilers
alone, the course server under a class's load (bench/serve.py) and under
a hostile learner's attacks (bench/attack.py).
Reports; never fails on a noisy machine."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
STARCHART = ROOT / "dist" / "starchart"
sys.path.insert(0, str(ROOT / "tools"))
RUNS = 5
# Start-up work grows with the environment: measure all in the same one.
ENV = {"PATH": "/usr/bin:/bin"}


def instructions(program, tmp):
    out = tmp / "callgrind.out"
    subprocess.run(["valgrind", "--tool=callgrind",
                    "--callgrind-out-file=%s" % out, str(program)],
                   env=ENV, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return int(re.search(r"^summary: (\d+)", out.read_text(), re.M).group(1))


def peak_kib(program, tmp):
    """Median peak resident set over a few runs."""
    peaks = []
    for _ in range(RUNS):
        with open(tmp / "out", "wb") as sink:
            proc = subprocess.run([str(tmp / "peakrss"), str(program)], env=ENV,
                                  stdout=sink, stderr=subprocess.PIPE, check=True)
        peaks.append(int(proc.stderr))
    return statistics.median(peaks)


def writes(program, tmp, to):
    """write(2) calls on standard output, with stdout a file or a pipe."""
    log = tmp / "strace"
    cmd = ["strace", "-qq", "-e", "trace=write", "-e", "signal=none", "-o",
           str(log), str(program)]
    if to == "file":
        with open(tmp / "out", "wb") as f:
            subprocess.run(cmd, stdout=f, check=True)
    else:
        subprocess.run(cmd, stdout=subprocess.PIPE, check=True)
    return sum(line.startswith("write(1,") for line in log.read_text().splitlines())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        # All three from one directory, so that their paths are alike.
        programs = {"starchart": tmp / "starchart"}
        shutil.copy(STARCHART, programs["starchart"])
        for name in ("bare", "onewrite"):
            programs[name] = tmp / name
            subprocess.run(["gcc", *c_flags(), "-o", str(programs[name]),
                            str(HERE / (name + ".c"))], check=True)
        subprocess.run(["gcc", "-O2", "-static", "-o", str(tmp / "peakrss"),
                        str(HERE / "peakrss.c")], check=True)
        rows = {name: (instructions(p, tmp), peak_kib(p, tmp),
                       writes(p, tmp, "file"), writes(p, tmp, "pipe"))
                for name, p in programs.items()}

    print("%-10s %14s %15s %12s %12s" % ("", "instructions", "peak RSS KiB",
                                         "writes/file", "writes/pipe"))
    for name, (ir, kib, wf, wp) in rows.items():
        print("%-10s %14d %15.0f %12d %12d" % (name, ir, kib, wf, wp))
    ir, kib, wf, wp = rows["starchart"]
    ratio_ir = ir / rows["bare"][0]
    ratio_kib = kib / rows["bare"][1]
    print()
    print("starchart / bare C:    instructions %.4f (target <= 1.02), "
          "peak memory %.4f (target <= 1.02)" % (ratio_ir, ratio_kib))
    print("starchart / one write: instructions %.4f, peak memory %.4f"
          % (ir / rows["onewrite"][0], kib / rows["onewrite"][1]))
    met = ratio_ir <= 1.02 and ratio_kib <= 1.02 and wf == wp == 1
    print("targets %s" % ("met" if met else "NOT met"))
    print()
    handouts_figures()
    print()
    scale_figures()
    print()
    subprocess.run([sys.executable, str(HERE / "serve.py")], check=False)
    print()
    subprocess.run([sys.executable, str(HERE / "attack.py")], check=False)
    return 0


def platforms():
    """The platforms of a handouts build tree, its commands read: the
    flags of the deliverables, as their build gives them."""
    from course.builds import builds, handouts
    # The date a run links with, so that the tree stays configured for it.
    os.environ["SOURCE_DATE_EPOCH"] = handouts.source_date()
    tree, children = builds.Tree(), []
    try:
        with builds.Commands(tree, dict(os.environ), children) as commands:
            return {p.preset: p for p in builds.ready(tree, commands)}
    finally:
        builds.stop(children)
        tree.release()


def c_flags():
    """The flags of the Linux deliverable that apply to C: the machine and
    the optimisation of its compile, the linker's options of its link."""
    p = platforms()["linux"]
    return ([w for w in p.compile if re.match(r"-[mO]", w)]
            + [w for w in p.link if w.startswith("-Wl,")])


def options(words, pairs=(), alone=(), drop=lambda w: False):
    """words without the options in `pairs` and their values, those in
    `alone`, and any word `drop` says."""
    out, rest = [], iter(words)
    for w in rest:
        if w in pairs:
            next(rest, None)
        elif w not in alone and not drop(w):
            out.append(w)
    return out


def bare_commands():
    """For each platform, the one source compiled as the table of src/key/
    and then as the program, linked with that table in the same command,
    with the options of a handouts build tree's own compile and link: the
    floor of a learner's pair built whole.  {platform: (the table's argv
    but its output, the program's argv but the table object and the
    output, cwd, program)}."""
    from course.builds import linking
    out = {}
    source = str(ROOT / linking.SOURCE)
    for p in platforms().values():
        table = options(p.compile[1:], ("-MT", "-MF", "-o", "-c"), ("-MD",))
        compiled = [w for w in table if w not in (linking.TABLE, "-I" + str(linking.KEY))]
        linked = options(p.link[1:], ("-o",), drop=lambda w: re.search(
            r"\.cpp\.o(bj)?$", w) or w.startswith("-Wl,--out-implib,"))
        out[p.preset] = ([p.compile[0]] + table + ["-c", source],
                         [p.link[0]] + compiled + linked + [source], p.path, p.program)
    return out


def bare_builds(learners, jobs, tmp):
    """Seconds for 2 x learners bare builds, `jobs` at a time."""
    commands = bare_commands()

    def one(i):
        table, cmd, cwd, program = commands[("linux", "windows")[i % 2]]
        folder = tmp / ("bare-%d" % (i // 2))
        folder.mkdir(exist_ok=True)
        obj = str(folder / (program + ".table.o"))
        subprocess.run(table + ["-o", obj], cwd=cwd, check=True)
        subprocess.run(cmd + [obj, "-o", str(folder / program)], cwd=cwd, check=True)
    start = time.monotonic()
    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, range(2 * learners)))
    return time.monotonic() - start


def handouts_run(learners, tmp):
    """(seconds, timings) of one set of `learners`, every check done."""
    from course.builds import handouts
    roster = tmp / ("roster-%d.csv" % learners)
    roster.write_text("id\n" + "".join("learner-%04d\n" % i
                                         for i in range(learners)))
    key = tmp / "key"
    if not key.exists():
        from course.sets import coursekey
        coursekey.new(key)
    start = time.monotonic()
    t = handouts.generate(roster, key, tmp / ("set-%d" % learners), force=True)
    return time.monotonic() - start, t


def handouts_figures(learners=2000, small=200, rounds=2):
    """The bare builds and the runs in turn, best of `rounds` each, so
    that a passing load does not count against either."""
    jobs = len(os.sched_getaffinity(0))
    bares, runs, smalls = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for _ in range(rounds):
            bares.append(bare_builds(learners, jobs, tmp))
            for old in tmp.glob("bare-*"):
                shutil.rmtree(old)
            runs.append(handouts_run(learners, tmp))
            smalls.append(handouts_run(small, tmp)[0])
    bare, (gen, t), gen_small = min(bares), min(runs, key=lambda r: r[0]), min(smalls)
    ratio, growth = gen / bare, gen / gen_small
    print("handouts of %d learners against the bare compile and link of the program "
          "%d times, on %d cores (best of %d each, in turn):" % (learners, learners,
                                                                 jobs, rounds))
    print("  bare compile and link %7.2f s  %6.1f learners/s  (%d commands, %d at "
          "a time, the build tree's flags)" % (bare, learners / bare, 2 * learners, jobs))
    print("  handouts, every check %7.2f s  %6.1f learners/s  (linked and "
          "packed in %.2f s; live checks %.2f s: %d under gdb, %d under "
          "winedbg, %.2f s of them after the build)" % (
              gen, learners / gen, t["build"], t["check"], t["gdb"],
              t["windows"], t["waited"]))
    print("handouts / bare: %.3f (target <= 0.6); %d learners / %d: %.2f x the time "
          "(target <= %d)" % (ratio, learners, small, growth, 1.1 * learners // small))
    print("targets %s" % ("met" if ratio <= 0.6 and growth <= 1.1 * learners / small
                          else "NOT met"))


# --- a course past a class: rates, memory, the split, --add, an interrupt ---

HANDOUTS = ROOT / "tools" / "handouts"
# One run of the tool, in a process of its own, whose timings come back as
# the last line of its output.
DRIVER = """import json, sys
sys.path.insert(0, %r)
from course.builds import handouts
t = handouts.generate(sys.argv[1], sys.argv[2], sys.argv[3], force=True)
print(json.dumps(t))
""" % str(ROOT / "tools")
MARK = "STARCHART_BENCH_RUN"


def family(root):
    """root and its descendants, by pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path("/proc", entry, "stat").read_bytes()
            except OSError:
                continue
            fields = stat[stat.rindex(b")") + 2:].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def pss_kib(pid):
    """A process's proportional set size: shared pages counted once over
    all the processes that share them."""
    try:
        for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


class Peak:
    """The peak memory of a process and all its descendants together
    (peakrss.c sees one process at a time), sampled every 0.1 s."""

    def __init__(self, proc):
        import threading
        self.proc, self.kib = proc, 0
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while self.proc.poll() is None:
            self.kib = max(self.kib, sum(pss_kib(p) for p in family(self.proc.pid)))
            time.sleep(0.1)

    def mb(self):
        self.thread.join()
        return self.kib / 1024


def roster(path, learners, first=0):
    path.write_text("id\n" + "".join("learner-%06d\n" % i
                                       for i in range(first, first + learners)))
    return path


def course_key(tmp):
    key = tmp / "key"
    if not key.exists():
        from course.sets import coursekey
        coursekey.new(key)
    return key


def generation(learners, tmp):
    """(seconds, peak MB, timings) of a fresh set of `learners`."""
    out = tmp / ("set-%d" % learners)
    start = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", DRIVER,
                             str(roster(tmp / ("roster-%d.csv" % learners), learners)),
                             str(course_key(tmp)), str(out)],
                            stdout=subprocess.PIPE, text=True)
    peak = Peak(proc)
    text, _ = proc.communicate()
    seconds = time.monotonic() - start
    import json
    return seconds, peak.mb(), json.loads(text.splitlines()[-1]), out


def added_one(out, learners, tmp):
    """Seconds for --add of one learner to the set at `out`, and whether
    every other file stayed as it was."""
    before = (out / "MANIFEST").read_text().splitlines()
    path = roster(tmp / "roster-add.csv", learners + 1)
    start = time.monotonic()
    subprocess.run([sys.executable, str(HANDOUTS), str(path), "--key",
                    str(course_key(tmp)), "--out", str(out), "--add"],
                   stdout=subprocess.DEVNULL, check=True)
    seconds = time.monotonic() - start
    after = set((out / "MANIFEST").read_text().splitlines())
    # The learners' files are what they were; the instructor's files at
    # the top of the set gain the new learner's rows.
    kept = all(line in after for line in before if "  learners/" in line)
    new = sum("  learners/learner-%06d" % learners in line for line in after)
    return seconds, kept and new == 6


def remnants(tmp, out):
    """What an interrupted run left: beside its set, in the build trees, as
    processes."""
    from course.private import held
    left = [p.name for p in tmp.iterdir() if p.name.startswith("." + out.name)]
    left += [str(out)] if out.exists() else []
    work = ROOT / "build" / "handouts"
    for lock in work.glob("tree-*.lock"):
        if not held(lock):
            left += [str(p) for p in work.glob(lock.stem + "/keys")]
            left += [str(p) for p in work.glob(lock.stem + "/*/CMakeFiles/learner-*.dir")]
    mark = ("%s=%s" % (MARK, tmp)).encode()
    for proc in Path("/proc").iterdir():
        try:
            if mark in (proc / "environ").read_bytes().split(b"\0"):
                left.append("process %s" % proc.name)
        except OSError:
            continue
    return left


def interrupted(learners, tmp, after):
    """(seconds from SIGINT to the exit, peak MB, status, remnants) of a run
    of `learners` interrupted `after` seconds into its build."""
    import signal
    out = tmp / "interrupted"
    proc = subprocess.Popen([sys.executable, str(HANDOUTS),
                             str(roster(tmp / ("roster-%d.csv" % learners), learners)),
                             "--key", str(course_key(tmp)), "--out", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, **{MARK: str(tmp)}))
    peak = Peak(proc)
    for line in proc.stdout:
        if "building" in line:
            break
    time.sleep(after)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.communicate()
    seconds = time.monotonic() - start
    return seconds, peak.mb(), proc.returncode, remnants(tmp, out)


def scale_figures(sizes=(200, 2000, 10000), huge=100000):
    jobs = len(os.sched_getaffinity(0))
    print("handouts at scale on %d cores (a batch of %s learners at a time; "
          "build: the compilers' seconds, pack: the packing after them, checks: "
          "the live checks' own, beside the next batch's build, waited: what the "
          "run waited for them; peak: every process's PSS, summed)"
          % (jobs, batch_size()))
    print("  %8s %8s %10s %9s %8s %8s %8s %8s" % (
        "learners", "seconds", "learners/s", "peak MB", "build s",
        "checks s", "waited s", "batches"))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for learners in sizes:
            seconds, mb, t, out = generation(learners, tmp)
            print("  %8d %8.1f %10.1f %9.0f %8.1f %8.1f %8.1f %8d" % (
                learners, seconds, learners / seconds, mb, t["build"],
                t["check"], t["waited"], t["batches"]))
            if learners != sizes[-1]:
                shutil.rmtree(out)
        seconds, kept = added_one(out, sizes[-1], tmp)
        print("  --add of one learner to %d: %.1f s, every other learner's file %s"
              % (sizes[-1], seconds, "untouched" if kept else "CHANGED"))
        shutil.rmtree(out)
        for after in (2, 20):
            seconds, mb, status, left = interrupted(huge, tmp, after)
            print("  SIGINT %2d s into the build of %d learners: ended in %.2f s, "
                  "status %d, peak %.0f MB, %s" % (
                      after, huge, seconds, status, mb,
                      "nothing left" if not left else "LEFT " + ", ".join(left[:5])))


def batch_size():
    from course.builds import handouts
    return handouts.BATCH


if __name__ == "__main__":
    sys.exit(main())
