"""Where the suite and the tools run: a set whose path the shell would
split or expand still gets a command the instructor can paste, and a test
that needs another user and finds no folder that user can reach says so
and is skipped, whatever TMPDIR the user runs the suite with."""

import html
import re
import shlex
import tempfile

import pytest

from support.sets import write_set
from support import places
from support.web import instructor, serve  # noqa: F401  (a fixture)


@pytest.mark.parametrize("where", ["dév ø/star chart", "it's $HOME", "back`tick` and \\"],
                         ids=["spaces-and-letters", "quote-and-dollar", "backquote"])
def test_the_reissue_command_pastes_as_it_reads_wherever_the_set_is(tmp_path, serve, where):
    out = write_set(tmp_path / where / "set", deadline="2099-01-01T12:00+00:00")
    boss = instructor(serve(out))
    page = boss.post("/instructor/reissue", {"id": "bob"}).text
    said = html.unescape(re.search(r'<code id="command">([^<]*)</code>', page).group(1))
    assert shlex.split(said) == ["tools/handouts", "--reissue", "bob", "--key", "COURSE.KEY",
                                 "--out", str(out)]


def test_a_folder_no_other_user_can_reach_is_never_given_them(tmp_path, monkeypatch):
    private = tmp_path / "home"
    (private / "tmp").mkdir(parents=True)
    private.chmod(0o700)
    assert not places.reachable(private / "tmp")
    monkeypatch.setattr(tempfile, "tempdir", str(private / "tmp"))
    monkeypatch.setattr(places, "COMMON", ())
    with pytest.raises(pytest.skip.Exception) as skipped:
        places.shared_folder("starchart-other-")
    assert "no folder another user can reach" in str(skipped.value)
    assert str(private / "tmp") in str(skipped.value)
    assert list((private / "tmp").iterdir()) == []
