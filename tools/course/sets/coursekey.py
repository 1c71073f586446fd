"""The course key: 32 random bytes in a file of the instructor's, from
which every learner's message is derived.  Read only from its file.  And
the record of the courses made with it (KEY.courses beside it): the same
key gives an id the same message in every course, so a learner who takes
the course again next term would know the answer; a new key per term is
the rule, and a set made for another course than the key's earlier ones is
warned of."""

import errno
import os
import secrets
import stat

from ..private import new_file
from ..errors import Refused

KEY_BYTES = 32
USES = ".courses"               # beside the key: set <tab> course <tab> deadline
MAX_USES = 1 << 20              # bytes of the record read


def new(path):
    """Write a new key to `path`, never over an existing file."""
    try:
        new_file(path, secrets.token_bytes(KEY_BYTES))
    except FileExistsError:
        raise Refused("%s exists: a new key would not match the handouts "
                      "already made with it" % path) from None
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None


def read(path, warn):
    """The key in `path`; warn(text) is told of a key others may read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        raise Refused("no key file %s: make the course's key once, with "
                      "--new-key, and keep it" % path) from None
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise Refused("%s is not a regular file, so not a course key" % path)
        if st.st_size != KEY_BYTES:
            raise Refused("%s is not a course key (%d bytes from --new-key)"
                          % (path, KEY_BYTES))
        try:
            key = f.read(KEY_BYTES + 1)
        except OSError as e:
            raise Refused("%s: %s" % (path, e.strerror)) from None
    if len(key) != KEY_BYTES:
        raise Refused("%s is not a course key (%d bytes from --new-key)"
                      % (path, KEY_BYTES))
    if len(set(key)) == 1:
        raise Refused("%s holds one byte repeated: a damaged key, not one "
                      "that --new-key made" % path)
    if st.st_mode & 0o077:
        warn("%s can be read by others (mode %04o): whoever reads it can work "
             "out every answer; chmod 600 %s" % (path, st.st_mode & 0o777, path))
    return key


def uses_file(path):
    return str(path) + USES


def line_of(text):
    return " ".join(str(text or "").split())


def uses(path):
    """[(set, course, deadline)] recorded for the key at `path`, oldest
    first; none when there is no record (or it is no regular file)."""
    try:
        fd = os.open(uses_file(path), os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return []
    if not stat.S_ISREG(os.fstat(fd).st_mode):     # before a file object of it: no folder's
        os.close(fd)
        return []
    with os.fdopen(fd, "rb") as f:
        data = f.read(MAX_USES)
    rows = [line.split("\t") for line in data.decode("utf-8", "replace").splitlines()]
    return [tuple(r) for r in rows if len(r) == 3]


def other_courses(path, course, deadline):
    """The recorded uses of the key whose course or deadline is not this
    one's: another course, or another term, in another folder or made
    again over this one."""
    here = (line_of(course), line_of(deadline))
    return [u for u in uses(path) if (u[1], u[2]) != here]


def record_use(path, out, course, deadline):
    """Add the set at `out` of `course` to the key's record (0600, made when
    there is none); an OSError goes to the caller."""
    row = (line_of(os.path.abspath(out)), line_of(course), line_of(deadline))
    if row in uses(path):
        return
    fd = os.open(uses_file(path), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW
                 | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", uses_file(path))
    with os.fdopen(fd, "ab") as f:
        f.write(("\t".join(row) + "\n").encode("utf-8"))
