"""The suite's small classes, as (id, email) pairs, and a roster's file."""

SMALL_ROSTER = (("ada", "ada@example.org"), ("bob", "bob@example.org"),
                ("cy", "Cy@Example.org"))
# Learners whose folder is not their id: an email over 64 bytes, case twins,
# and an id that the folder rules change.
LONG_EMAIL = "a.learner.with.a.rather.long.name." + "x" * 24 + "@example.org"
ODD_ROSTER = ((LONG_EMAIL, LONG_EMAIL), ("JSmith@x", "JSmith@x"),
              ("jsmith@x", "jsmith@x"), ("con.lee|2", "con@example.org"))


def roster_of(*ids):
    return "id\n" + "".join(i + "\n" for i in ids)
