"""tools/grade against a small answer key: a table of submissions."""

import subprocess
import sys

import pytest

from probe import ROOT

ANSWERS = ("id,message,sha256_linux,sha256_windows\n"
           "a1,Aliens_roam_among_us,00,11\n"
           "b2,Gem_nebulae_robe_bug,22,33\n"
           "c3,As_marigold_bloom_on,44,55\n")


def grade(tmp_path, submissions, answers=ANSWERS):
    (tmp_path / "answers.csv").write_bytes(
        answers if isinstance(answers, bytes) else answers.encode())
    (tmp_path / "submissions.csv").write_bytes(
        submissions if isinstance(submissions, bytes) else submissions.encode())
    return subprocess.run([sys.executable, str(ROOT / "tools/grade"),
                           str(tmp_path / "answers.csv"),
                           str(tmp_path / "submissions.csv")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)


@pytest.mark.parametrize("submissions, rows, said", [
    ("id,answer\na1,Aliens_roam_among_us\nb2,Gem_nebulae_robe_bug\n"
     "c3,As_marigold_bloom_on\n",
     ["a1,Aliens_roam_among_us,1", "b2,Gem_nebulae_robe_bug,1",
      "c3,As_marigold_bloom_on,1"], "3 of 3 correct"),
    # Blanks do not count, case does; the key's order, not the submissions'.
    ("\ufeffName,answer,ID\r\nX,\" Gem_nebulae_robe_bug\t\",b2\r\n"
     "Y,aliens_roam_among_us,a1\r\n",
     ["a1,aliens_roam_among_us,0", "b2,Gem_nebulae_robe_bug,1", "c3,,0"],
     "1 of 3 correct"),
    ("id,answer\nzz9,Aliens_roam_among_us\na1,\n",
     ["a1,,0", "b2,,0", "c3,,0"], "line 2: 'zz9' is not in the answer key"),
    # What a learner writes cannot run as a formula in a spreadsheet.
    ("id,answer\nb2,=HYPERLINK(\"x\")\nc3,-1+2\n",
     ["a1,,0", "b2,\"'=HYPERLINK(\"\"x\"\")\",0", "c3,'-1+2,0"], "0 of 3 correct"),
    ("id,answer\n", ["a1,,0", "b2,,0", "c3,,0"], "0 of 3 correct"),
], ids=["all-right", "blanks-case-order", "unknown-id", "formula", "none"])
def test_grades(tmp_path, submissions, rows, said):
    proc = grade(tmp_path, submissions)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().splitlines() == ["id,answer,correct"] + rows
    assert said in proc.stderr.decode()
    assert proc.stderr.decode().splitlines()[-1].startswith("grade: ")


@pytest.mark.parametrize("submissions, answers, said", [
    ("id,reply\na1,x\n", ANSWERS, "submissions.csv: line 1: the header has no `answer` column"),
    ("answer\nx\n", ANSWERS, "line 1: the header has no `id` column"),
    ("id,answer\na1,x\nb2\n", ANSWERS, "submissions.csv: line 3: no `answer` field"),
    ("id,answer\na1,x\nb2,y\na1,z\n", ANSWERS,
     "line 4: a second answer from 'a1' (the first is on line 2)"),
    ("id,answer\n,x\n", ANSWERS, "line 2: no id"),
    (b"id,answer\na1,\xe9\n", ANSWERS, "line 2: not UTF-8"),
    ('id,answer\na1,"x"y\n', ANSWERS, "line 2:"),
    ("id,answer\n", "id,message\na1,m\na1,n\n", "answers.csv: line 3: a repeated id"),
    ("id,answer\n", "id,sha\na1,m\n", "answers.csv: line 1: the header has no `message`"),
    ("id,answer\n", "", "answers.csv: no header row"),
], ids=["no-answer-column", "no-id-column", "short-row", "twice", "no-id",
        "not-utf8", "bad-quote", "key-repeats", "key-no-message", "key-empty"])
def test_malformed_input_is_refused(tmp_path, submissions, answers, said):
    proc = grade(tmp_path, submissions, answers)
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert said in proc.stderr.decode()
