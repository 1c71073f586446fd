"""A new private file of the course tools (the key, the tables, the kept
answer keys, the server's files): the owner's alone whatever the umask, on
disk before it is used, never over another file nor through a link."""

import os
import time

import pytest

from course import private


def test_a_new_file_is_on_disk_before_it_is_used(tmp_path, monkeypatch):
    """Synced through its own descriptor, once all of it is written."""
    synced = []

    def sync(fd):
        st = os.fstat(fd)
        synced.append((st.st_ino, st.st_size))
    monkeypatch.setattr(os, "fsync", sync)
    monkeypatch.setattr(os, "fdatasync", sync)
    private.new_file(tmp_path / "key", b"0123456789")
    assert synced == [(os.stat(tmp_path / "key").st_ino, 10)]


@pytest.mark.parametrize("mask", [0o000, 0o022, 0o077])
def test_a_new_file_is_the_owners_alone(tmp_path, mask):
    old = os.umask(mask)
    try:
        private.new_file(tmp_path / "key", b"k")
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "key").st_mode & 0o777 == 0o600


def snapshot(folder):
    return {p.name: os.readlink(p) if p.is_symlink() else p.read_bytes()
            for p in folder.iterdir()}


@pytest.mark.parametrize("there", ["file", "link", "dangling link"])
def test_a_new_file_never_replaces_nor_follows(tmp_path, there):
    path, target = tmp_path / "key", tmp_path / "theirs"
    if there == "file":
        path.write_bytes(b"theirs")
    else:
        if there == "link":
            target.write_bytes(b"theirs")
        path.symlink_to(target)
    before = snapshot(tmp_path)
    with pytest.raises(OSError):
        private.new_file(path, b"mine")
    assert snapshot(tmp_path) == before


def test_a_folder_is_never_swept_while_its_lock_is_being_taken(tmp_path, monkeypatch):
    """Another run sweeping at the instant a new folder's lock is taken
    leaves the folder alone; one whose run is gone (its lock free) goes."""
    import fcntl
    gone = private.Folder(tmp_path, "run-")
    gone.release()
    real, swept = fcntl.flock, []

    def flock(fd, how):
        if not swept:                   # the sweep's own flocks are real
            swept.append(None)
            swept[0] = private.sweep(tmp_path, "run-")
        return real(fd, how)
    monkeypatch.setattr(fcntl, "flock", flock)
    folder = private.Folder(tmp_path, "run-")
    monkeypatch.undo()
    assert swept == [[gone.path]]
    assert folder.path.is_dir() and private.held(folder.path / private.LOCK)
    folder.remove()
    assert list(tmp_path.iterdir()) == []


def test_a_folder_too_big_to_remove_at_once_is_handed_to_a_remover(tmp_path):
    """Past `within`, the rest goes to a remover of its own: remove()
    returns at once, no sweep meanwhile takes the folder for a dead run's,
    an outside file a link in it names is left, and in the end nothing is."""
    outside = tmp_path / "theirs"
    outside.write_text("mine\n")
    folder = private.Folder(tmp_path, "run-")
    for i in range(400):
        pair = folder.path / ("l%03d" % i)
        pair.mkdir()
        for name in ("starchart", "starchart.exe", "SHA256SUMS", "TASK.txt", "BUILDINFO"):
            (pair / name).write_bytes(b"x" * 100)
    (folder.path / "l000" / "link").symlink_to(outside)
    start = time.monotonic()
    assert folder.remove(within=0) is False
    assert folder.hand_on() is not None and time.monotonic() - start < 0.5
    assert private.sweep(tmp_path, "run-") == []      # the remover holds the lock
    while folder.path.exists() and time.monotonic() - start < 10:
        time.sleep(0.02)
    assert not folder.path.exists()
    assert outside.read_text() == "mine\n"
    assert folder.remove(within=0) is True                # once only


def test_a_folder_removed_within_its_time_needs_no_remover(tmp_path):
    folder = private.Folder(tmp_path, "run-")
    (folder.path / "a").write_bytes(b"x")
    assert folder.remove(within=5) is True and not folder.path.exists()
