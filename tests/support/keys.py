"""The suite's course keys: fixed, so that a message is the same on every
run, and never a key an instructor would make."""

import os

KEY = bytes(range(32))
OTHER_KEY = bytes(range(100, 132))


def key_file(path, key=KEY):
    """`key` written to `path` as the instructor keeps one (0600)."""
    path.write_bytes(key)
    os.chmod(path, 0o600)
    return path
