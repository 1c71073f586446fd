#!/usr/bin/python3
"""Start-up cost of dist/starchart against two floors: a bare C program
making the same library calls, and one that writes the report in a single
write(2).  Reports; never fails on a noisy machine."""

import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
STARCHART = HERE.parent / "dist" / "starchart"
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
