"""TASK.txt as a learner reads it: the course's words atop, the deadline in
the course's zone with the zone named, and how to hand in as a paragraph of
its own after the message's description, whatever the instructor wrote."""

import pytest

from course.sets import courserecord

from course.builds import packing

SUMS = ["%s  starchart\n" % ("a" * 64), "%s  starchart.exe\n" % ("b" * 64)]


@pytest.mark.parametrize("hand_in, paragraph", [
    (None, ["    Hand it in the way your course asks."]),
    ("On the course page.", ["    On the course page."]),
    ("Upload it to Moodle,\n\nassignment 3.", ["    Upload it to Moodle,", "",
                                               "    assignment 3."]),
], ids=["none", "one-line", "lines-and-a-gap"])
def test_the_hand_in_paragraph_stands_apart(hand_in, paragraph):
    course = courserecord.made("Europe/Berlin", "2027-03-01", "RE 101\nWinter", hand_in)
    text = packing.task("ada", SUMS, course)
    lines = text.splitlines()
    assert lines[:4] == ["RE 101", "Winter", "", "starchart: a reverse-engineering exercise"]
    assert "Deadline: 2027-03-01 23:59 (Europe/Berlin, UTC+01:00)" in lines
    rule = lines.index("    The message is yours alone: nobody else's files carry it.")
    assert lines[rule - 1].endswith("Your id is ada.")
    assert lines[rule + 1] == "" and lines[rule + 2:] == paragraph
    assert text.endswith("\n") and not text.endswith("\n\n")


def test_no_deadline_no_line():
    text = packing.task("ada", SUMS, courserecord.made("UTC"))
    assert "Deadline" not in text
