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
# The flags of the Linux deliverable that apply to C.
CFLAGS = ["-m32", "-O2", "-Wl,--as-needed", "-Wl,--strip-debug"]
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
            subprocess.run(["gcc", *CFLAGS, "-o", str(programs[name]),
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
    subprocess.run([sys.executable, str(HERE / "serve.py")], check=False)
    print()
    subprocess.run([sys.executable, str(HERE / "attack.py")], check=False)
    return 0


# The two programs as one compile-and-link command each, with the flags of
# the toolchain files and CMakeLists.txt: the floor for a learner's pair.
BARE = [
    ["g++", "-m32", "-O2", "-Wall", "-Wextra", "-Werror", "-fno-exceptions",
     "-fno-rtti", "-Wl,--as-needed", "-Wl,--strip-debug"],
    ["i686-w64-mingw32-g++", "-D__USE_MINGW_ANSI_STDIO=0", "-include",
     "stdio.h", "-O2", "-Wall", "-Wextra", "-Werror", "-fno-exceptions",
     "-fno-rtti", "-static-libgcc", "-static-libstdc++", "-Wl,--strip-debug"],
]


def bare_builds(learners, jobs, tmp):
    """Seconds for 2 x learners bare commands, `jobs` at a time."""
    def one(i):
        cmd = BARE[i % 2] + ["-I", str(ROOT / "src/key"), "-o",
                             str(tmp / ("%d%s" % (i, ".exe" if i % 2 else ""))),
                             str(ROOT / "src/starchart.cpp")]
        subprocess.run(cmd, check=True)
    start = time.monotonic()
    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, range(2 * learners)))
    return time.monotonic() - start


def handouts_run(learners, tmp):
    """(seconds generating, timings) of one set of `learners`."""
    from course import handouts
    roster = tmp / ("roster-%d.csv" % learners)
    roster.write_text("id\n" + "".join("learner-%03d\n" % i
                                        for i in range(learners)))
    key = tmp / "key"
    if not key.exists():
        key.write_bytes(bytes(range(32)))
        key.chmod(0o600)
    start = time.monotonic()
    t = handouts.generate(roster, key, tmp / ("set-%d" % learners), force=True)
    return time.monotonic() - start - t["check"], t


def handouts_figures(learners=200, small=20, rounds=2):
    """Best of `rounds` each, so that a passing load does not count."""
    jobs = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        bare = min(bare_builds(learners, jobs, tmp) for _ in range(rounds))
        runs = [handouts_run(learners, tmp) for _ in range(rounds)]
        gen, t = min(runs, key=lambda r: r[0])
        gen_small = min(handouts_run(small, tmp)[0] for _ in range(rounds))
    ratio, growth = gen / bare, gen / gen_small
    print("handouts, %d learners on %d cores:" % (learners, jobs))
    print("  generation  %6.2f s  %6.1f learners/s" % (gen, learners / gen))
    print("  bare cc     %6.2f s  %6.1f learners/s  (%d compile-and-link "
          "commands, %d at a time)" % (bare, learners / bare, 2 * learners, jobs))
    print("  live checks %6.2f s  (%d under gdb, %d under winedbg; apart)"
          % (t["check"], t["gdb"], t["windows"]))
    print("handouts / bare cc: %.3f (target <= 1.25); %d learners / %d: "
          "%.2f x the time (target <= 11)" % (ratio, learners, small, growth))
    print("targets %s" % ("met" if ratio <= 1.25 and growth <= 11 else "NOT met"))


if __name__ == "__main__":
    sys.exit(main())
