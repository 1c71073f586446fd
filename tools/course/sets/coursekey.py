"""The course key: 32 random bytes in a file of the instructor's, from
which every learner's message is derived.  Read only from its file."""

import os
import secrets
import stat

from ..private import new_file
from ..errors import Refused

KEY_BYTES = 32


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
