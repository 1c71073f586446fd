"""tools/verify: a dist/ or a course's handouts checked against its
BUILDINFO, as probe.toolchain.verify checks it, each step said on standard
output."""

import argparse

from probe import toolchain

from . import frontend
from .errors import Failed, Refused

tool = frontend.Tool("verify")
DESCRIPTION = """\
Check a dist/ or a course's handouts against its BUILDINFO.  A dist/ is
rebuilt from the commit BUILDINFO names, with its date, and compared: the
same bytes; other bytes, as expected, because the toolchain differs (the
packages named); or other bytes from the same toolchain and commit, a
fault.  A learner's programs carry the learner's own message and cannot be
rebuilt without the course key: for a set of handouts or a learner's folder
the toolchain, the commit and the checksums are compared."""


def parser():
    p = frontend.Parser(prog="verify", usage="verify DIR", description=DESCRIPTION,
                        formatter_class=argparse.RawDescriptionHelpFormatter,
                        statuses=dict(done="the folder holds what its BUILDINFO says",
                                      failed="a fault (said on standard output), or "
                                             "the verdict cannot be written",
                                      refused="the folder cannot be checked"))
    p.add_argument("dir", metavar="DIR", help="a dist/, a set of handouts or a "
                                              "learner's folder of one")
    return p


def main(argv):
    args = parser().parse_args(argv)
    try:
        fault = toolchain.verify(args.dir, say=lambda line: print(line, flush=True))
    except (toolchain.Unreadable, toolchain.Unverifiable) as e:
        raise Refused(str(e)) from None
    except OSError as e:
        if e.filename is None:          # the verdict's own output: a write failed
            raise
        raise Refused("%s: %s" % (e.filename, e.strerror or e)) from None
    if fault:
        raise Failed()
