"""The one way in: every tool's failures said in one line each and mapped
to the statuses of errors.py, and every tool's help ending with them."""

import importlib
import signal

import pytest

from course import errors, frontend

TOOLS = {"handouts": "course.builds.handouts", "grade": "course.grading.grade",
         "serve": "course.server.serve", "reveal": "course.builds.reveal",
         "verify": "course.builds.verify"}


@pytest.mark.parametrize("name", TOOLS)
def test_help_ends_with_the_statuses_of_the_one_map(name, capsys):
    module = importlib.import_module(TOOLS[name])
    assert frontend.call(module.tool, module.main, ["--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    assert text.count("Status 0") == 1, "statuses said apart from the map"
    statuses = text[text.index("Status 0: "):]
    assert statuses.endswith(".") and "; 1: " in statuses and "; 2: " in statuses
    # a tool that a signal stops with status 0 says so; the others, 128 + N
    assert ("; 128 + N: interrupted by signal N." in statuses) != (name == "serve")


def raising(e):
    def main():
        raise e
    return main


@pytest.mark.parametrize("failure, status, said", [
    (errors.Refused("roster.csv: line 3: no id"), 2, ["x: roster.csv: line 3: no id"]),
    (errors.Failed("the build failed\nnothing was written"), 1,
     ["x: the build failed", "x: nothing was written"]),
    (errors.Failed(), 1, []),
    (errors.Interrupted(signal.SIGTERM, "nothing was written"), 143,
     ["x: interrupted by SIGTERM; nothing was written"]),
    (KeyboardInterrupt(), 130, ["x: interrupted"]),
    (FileExistsError(17, "File exists", "out"), 2, ["x: out exists; not replacing it"]),
    (PermissionError(13, "Permission denied", "key"), 1, ["x: key: Permission denied"]),
], ids=["refused", "failed", "failed-said-already", "signal", "keyboard", "exists",
        "oserror"])
def test_a_failure_is_its_status_and_its_lines(failure, status, said, capsys):
    saved = {s: signal.getsignal(s) for s in errors.SIGNALS}
    try:
        assert frontend.call("x", raising(failure)) == status
    finally:
        for s, handler in saved.items():
            signal.signal(s, handler)
    out, err = capsys.readouterr()
    assert (out, err.splitlines()) == ("", said)


@pytest.mark.parametrize("name, argv, said", [
    ("verify", ["/nonexistent"], "verify: /nonexistent: not a folder"),
    ("reveal", ["/nonexistent"], "reveal: no /nonexistent/starchart"),
    ("verify", [], "verify: the following arguments are required: DIR"),
])
def test_verify_and_reveal_refuse_in_one_line(name, argv, said, capsys):
    module = importlib.import_module(TOOLS[name])
    assert frontend.call(module.tool, module.main, argv) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.splitlines()[0].startswith(said) and len(err.splitlines()) == 1
