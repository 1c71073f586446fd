"""A new private file of the course tools (the key, the tables, the kept
answer keys, the server's files): the owner's alone whatever the umask, on
disk before it is used, never over another file nor through a link."""

import os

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
