"""The course platforms' file shapes, the one place that knows them: for
each platform the columns that name a learner and their other ids, the
rows that are no learners, its marks of staff and of learners no longer in
the course, and, for writing grades back, its grade columns' titles, the
columns it calculates, where a new column goes, what its import refuses and
whether it has a grade import at all.  The roster reader (rosters.py) and
the gradebook writer (gradebooks.py) ask this table; adding a platform is
one Shape in SHAPES, and its export in tests/exports/ (docs/code-map.md
says how).

Below the shapes, what the platforms' files of hand-ins (forms' and quiz
reports' exports) hold, which the hand-ins' readers (handins.py,
handintimes.py) ask: their state column and the states of an attempt
never handed in, their averages rows, the times as each platform writes
them and the month names in them; and the words a sign-in form gives a
roster's id column."""

import re
from dataclasses import dataclass

from ..tables.table import fold

# Column names as the platforms write them, folded, in the languages
# recognised (English; Moodle's German and French too).
FIRST = ("first name", "vorname", "prénom")
LAST = ("last name", "surname", "nachname", "nom")
EMAIL = ("email address", "e-mail-adresse", "adresse de courriel", "email",
         "e-mail")
IDNUMBER = ("id number", "id-nummer", "numéro d'identification")
ROLES = ("roles", "rollen", "rôles", "role")
GROUPS = ("groups", "gruppen", "groupes")
USERNAME = ("username",)
STUDENT_ID = ("student id",)
LAST_ACCESS = ("last access",)
AVAILABILITY = ("availability",)
ORGDEFINEDID = ("orgdefinedid", "org defined id")
END_OF_LINE = ("end-of-line indicator",)
IDENTIFIER = ("identifier",)
GITHUB_USERNAME = ("github_username",)
SIS_LOGIN = ("sis login id",)
SIS_USER = ("sis user id",)
GRADE = ("grade",)
MAXIMUM_GRADE = ("maximum grade",)
GRADE_CAN_BE_CHANGED = ("grade can be changed",)
LAST_DOWNLOADED = ("last downloaded from this course",)
MOODLE_GRADE_COLUMNS = ("institution", "department", "abteilung",
                        "département") + LAST_DOWNLOADED
MOODLE_STATUS = ("status",)
POINTS = ("points",)
FEEDBACK = ("feedback",)
PLAIN_ID = ("id",)
# Canvas's names in two columns (its gradebook's "first and last names in
# separate columns" setting).
CANVAS_LAST = ("last name", "lastname")
CANVAS_FIRST = ("first name", "firstname")
# Open edX's instructor dashboard: the profile report (its raw feature names
# or their labels) and the grade report.
OPENEDX_ENROLMENT = ("enrollment_mode", "enrollment mode", "enrollment track")
OPENEDX_PROFILE = ("year_of_birth", "birth year", "level_of_education",
                   "level of education", "mailing_address", "mailing address",
                   "date_joined", "date joined")
OPENEDX_STATUS = ("enrollment status",)
OPENEDX_GRADE_REPORT = ("certificate eligible", "verification status")
OPENEDX_STAFF = ("is_staff", "is staff")       # the site's staff, a feature it may carry
STUDENT_NAME = ("student name",)
STUDENT_NUMBER = ("student number",)
UNIQUE_USER_ID = ("unique user id",)
SCHOOLOGY_MARKS = ("school id", "overall")
USER_ID = ("user id",)
NAME = ("name",)
PLAIN_LOGIN = ("login", "username")
PLAIN_NUMBER = ("number", "student number", "student id") + IDNUMBER
ENROLMENT = ("status", "enrolment status", "enrollment status", "studienstatus",
             "statut")
WITHDRAWN = {"withdrawn", "dropped", "inactive", "exmatrikuliert", "abgemeldet",
             "retiré", "retirée", "désinscrit", "désinscrite"}

# Role values of a roles column: learners', and staff's, who are left out.
LEARNER_ROLES = {"student", "learner", "teilnehmer/in", "étudiant",
                 "access"}     # Sakai's project sites' member role
STAFF_ROLES = {"teacher", "non-editing teacher", "editing teacher", "manager",
               "course creator", "guest", "no roles", "authenticated user",
               "trainer/in", "trainer/in ohne bearbeitungsrecht", "manager/in",
               "kursersteller/in", "gast", "enseignant", "enseignant non éditeur",
               "gestionnaire", "créateur de cours", "invité",
               # Brightspace's and others' course roles
               "instructor", "teaching assistant", "ta", "designer", "grader",
               "course builder", "course manager",
               # Sakai's
               "maintain", "teaching assistant (ta)"}

READ_ONLY = "(read only)"       # Canvas's points row over a column it calculates
POINTS_ROW = "points row"
NOT_IN_COURSE = "not in the course"
STAFF = "staff"


def index_of(header, names):
    """Index of the first column of a folded header among `names`."""
    return next((i for i, h in enumerate(header) if h in names), None)


def cell(cells, header, names):
    i = index_of(header, names)
    return cells[i] if i is not None and i < len(cells) else ""


# --- rows that are no learners ---

def canvas_skip(cells, header):
    student = fold(cells[0])
    if header[0] in CANVAS_LAST and fold(cells[1]):
        student = "%s, %s" % (student, fold(cells[1]))
    if student == "points possible":
        return POINTS_ROW
    if student in ("student, test", "test student"):
        return "test student"
    if not student and not cells[1].strip() and any(
            fold(c) in ("manual posting", "muted") for c in cells):
        return "posting row"
    return None


def blackboard_skip(cells, header):
    # "Student Preview" makes a user of its own, named after the instructor.
    if fold(cell(cells, header, USERNAME)).endswith("_previewuser"):
        return "preview user"
    return None


def openedx_skip(cells, header):
    if fold(cell(cells, header, OPENEDX_STAFF)) in ("true", "1", "yes"):
        return STAFF
    return None


def google_skip(cells, header):
    if cell(cells, header, EMAIL).strip():
        return None
    label = " ".join(fold(c) for c in cells[:2])
    if "class average" in label:
        return "class average row"
    if "points" in label:
        return POINTS_ROW
    return "dates row"


# --- grade columns' titles, and the columns a platform calculates ---

def canvas_title(h, header):
    return h.rsplit(" (", 1)[0] if h.endswith(")") else None


def moodle_title(h, header):
    return h.split(": ", 1)[-1].rsplit(" (", 1)[0] if h.endswith(")") else None


def blackboard_title(h, header):
    return h.split(" [", 1)[0].split(" |", 1)[0] if " |" in h or " [" in h else None


def brightspace_title(h, header):
    return h.split(" <", 1)[0].rsplit(" points grade", 1)[0] \
        if " points grade" in h else None


def sakai_title(h, header):
    """Sakai's `Title [points]`; its `* Title` (comments) and `# ...`
    (ignored by its import) are no grade columns."""
    return h.rsplit(" [", 1)[0] if h.endswith("]") and " [" in h \
        and not h.startswith(("*", "#")) else None


def schoology_title(h, header):
    """Schoology's material columns: those after its ids and names."""
    last = max(index_of(header, names) or 0 for names in
               (UNIQUE_USER_ID, FIRST, LAST, SCHOOLOGY_MARKS[:1]))
    return h if header.index(h) > last else None


def after_names(h, header):
    """The title rule of exports whose grade columns are all those after
    the learners' names and emails (Google Classroom's, Teams')."""
    last = max(index_of(header, names) or 0 for names in (FIRST, LAST, EMAIL))
    return h if header.index(h) > last and h not in POINTS + FEEDBACK else None


def sakai_calculated(title, points_cell):
    return title.startswith(("total points", "course grade", "#"))


def schoology_calculated(title, points_cell):
    return title in SCHOOLOGY_MARKS or title.endswith("(category)")


def canvas_calculated(title, points_cell):
    return points_cell.strip() == READ_ONLY


def moodle_calculated(title, points_cell):
    return title == "course total" or title.endswith(" total")   # and a category's


def blackboard_calculated(title, points_cell):
    return title in ("total", "weighted total", "running total", "overall grade",
                     "running weighted total", "average", "minimum", "maximum")


def brightspace_calculated(title, points_cell):
    return title.startswith(("calculated final grade", "adjusted final grade",
                             "final calculated grade", "final adjusted grade")) \
        or "subtotal" in title


# --- where a new column goes, and what it is called ---

def at_end(header, points_row):
    return len(header)


def before_totals(header, points_row):
    return next((i for i, c in enumerate(points_row) if c.strip() == READ_ONLY),
                len(header))


def before_end_marker(header, points_row):
    end = index_of([fold(h) for h in header], END_OF_LINE)
    return len(header) if end is None else end


def before_sakai_totals(header, points_row):
    return next((i for i, h in enumerate(header) if sakai_calculated(fold(h), "")),
                len(header))


def sakai_item(assignment, points):
    return "%s [%s]" % (assignment, points)


def brightspace_item(assignment, points):
    return "%s Points Grade <Numeric MaxPoints:%s>" % (assignment, points)


@dataclass
class Shape:
    """One platform's file: how its header is told (`test` over the folded
    header), the columns that may name a learner in the order to prefer
    them, the columns of other ids by kind, its roles column, its mark of a
    learner no longer in the course ((column, values)), its rows that are
    no learners, the decoration of its ids; and for its gradebook the title
    of a grade column, the columns it calculates, where a new column goes
    (None: it takes grades only into columns it made, and `new_refused`
    says so), the new column's name, the mark a column of its own carries,
    what is dropped before its import, the fixed grade, maximum and lock
    columns of a one-assignment worksheet, whether it imports grades at
    all; the encoding its exports are in when not UTF-8, the note for a
    roster of it whose file cannot tell the course team apart, and what a
    learner calls an id column whose name says otherwise."""
    key: str
    name: str
    test: object
    ids: tuple                  # (names, ...) in the order to prefer them
    others: dict                # {kind: names}
    roles: tuple = None
    gone: tuple = None          # (names, folded values meaning "left the course")
    skip: object = None         # (cells, header) -> why the row is no learner
    decoration: str = ""
    title: object = None        # folded column name -> its title, or None
    calculated: object = None   # (title, points row cell) -> True for a total
    new_column: object = at_end
    new_name: object = None     # (assignment, points) -> the new column's name
    new_refused: str = None
    column_id: tuple = None     # (the mark of a column the platform made, why)
    drops: tuple = ()           # (names, ...) left out of what is written back
    grade_column: tuple = None
    max_column: tuple = None
    locked: tuple = None
    fixed_refused: str = None   # a worksheet without its grade or maximum column
    above_max: str = None       # points above a worksheet's maximum
    record: bool = False        # True: no grade import; a record copy
    points_header: object = None    # a regex of the points in a column's name
    points_beside: tuple = None     # the column after a grade column, of its points
    encoding: str = None    # what its exports are in when they are not UTF-8
    team_note: str = None   # said of a roster whose file cannot tell staff apart
    id_said: dict = None    # {folded id column: a learner's words for it}, where its name misleads

    def title_of(self, h, header):
        """The title of the folded column `h` of the folded header, when it
        is a grade column of the platform's naming; else None."""
        return self.title(h, header) if self.title else None


def canvas_test(h, has):
    names = 2 if h[:1] and h[0] in CANVAS_LAST and h[1:2] and h[1] in CANVAS_FIRST else 1
    return len(h) >= 2 + names and (names == 2 or "student" in h[0]) and \
        h[names] == "id" and any("section" in c for c in h)


def sakai_gradebook_test(h, has):
    return has(STUDENT_ID) and has(STUDENT_NAME) and not has(USERNAME)


def openedx_profile_test(h, has):
    return has(USERNAME) and has(EMAIL) and has(OPENEDX_ENROLMENT) and has(OPENEDX_PROFILE)


def openedx_grades_test(h, has):
    return has(STUDENT_ID) and has(USERNAME) and has(EMAIL) and has(OPENEDX_GRADE_REPORT)


def sakai_roster_test(h, has):
    return has(USER_ID) and has(NAME) and has(EMAIL) and has(ROLES)


def moodle_participants_test(h, has):
    return has(FIRST) and has(LAST) and has(EMAIL) and has(ROLES)


def moodle_grades_test(h, has):
    return has(FIRST) and has(LAST) and has(EMAIL) and (
        has(IDNUMBER) or has(MOODLE_GRADE_COLUMNS))


def teams_test(h, has):
    return has(FIRST) and has(LAST) and has(EMAIL) and has(POINTS) and has(FEEDBACK)


def google_test(h, has):
    return has(FIRST) and has(LAST) and has(EMAIL) and h[0] in LAST


TOTAL_PTS = re.compile(r"(?:total pts: (?:up to )?|maxpoints:)([0-9]+(?:[.,][0-9]+)?)")

CANVAS = Shape("canvas", "Canvas gradebook export", canvas_test,
               (SIS_LOGIN, SIS_USER), {"login": SIS_LOGIN, "number": SIS_USER},
               skip=canvas_skip, title=canvas_title, calculated=canvas_calculated,
               new_column=before_totals)
MOODLE_WORKSHEET = Shape(
    "moodle-worksheet", "Moodle assignment grading worksheet",
    lambda h, has: has(IDENTIFIER) and (has(GRADE_CAN_BE_CHANGED) or has(MAXIMUM_GRADE)),
    (EMAIL, IDENTIFIER), {"email": EMAIL, "number": IDNUMBER, "login": USERNAME,
                          "participant": IDENTIFIER},
    grade_column=GRADE, max_column=MAXIMUM_GRADE, locked=GRADE_CAN_BE_CHANGED,
    fixed_refused="a grading worksheet without %s; Moodle takes only points back "
                  "from this tool",
    above_max="above the worksheet's Maximum Grade %s, which Moodle's upload would skip")
GITHUB = Shape("github", "GitHub Classroom roster",
               lambda h, has: has(IDENTIFIER) and has(GITHUB_USERNAME),
               (IDENTIFIER,), {"login": GITHUB_USERNAME}, record=True)
BRIGHTSPACE = Shape(
    "brightspace", "Brightspace grades export",
    lambda h, has: has(ORGDEFINEDID) or has(END_OF_LINE),
    (USERNAME, ORGDEFINEDID), {"login": USERNAME, "number": ORGDEFINEDID, "email": EMAIL},
    roles=ROLES, decoration="#", title=brightspace_title,
    calculated=brightspace_calculated, new_column=before_end_marker,
    new_name=brightspace_item, points_header=TOTAL_PTS)
BRIGHTSPACE_CLASSLIST = Shape(
    "brightspace-classlist", "Brightspace classlist",
    lambda h, has: has(ORGDEFINEDID) and has(ROLES) and not has(END_OF_LINE),
    (USERNAME, ORGDEFINEDID), {"login": USERNAME, "number": ORGDEFINEDID, "email": EMAIL},
    roles=ROLES, decoration="#", record=True)
BLACKBOARD = Shape(
    "blackboard", "Blackboard gradebook download",
    lambda h, has: has(USERNAME) and has(STUDENT_ID) and (has(LAST_ACCESS)
                                                          or has(AVAILABILITY)),
    (USERNAME,), {"login": USERNAME, "number": STUDENT_ID, "email": EMAIL},
    roles=ROLES, gone=(AVAILABILITY, {"no", "unavailable"}), skip=blackboard_skip,
    title=blackboard_title, calculated=blackboard_calculated, new_column=None,
    new_refused="Blackboard takes grades only into a column it made; create it in "
                "the Grade Centre, download again, and name it with --assignment",
    column_id=("|", "has no Blackboard column id (`|number`); Blackboard would "
                    "take it as a new text column"), points_header=TOTAL_PTS)
MOODLE_PARTICIPANTS = Shape(
    "moodle-participants", "Moodle participants download", moodle_participants_test,
    (EMAIL,), {"email": EMAIL, "number": IDNUMBER, "login": USERNAME}, roles=ROLES,
    gone=(MOODLE_STATUS, {"suspended", "not current"}), record=True)
MOODLE_GRADES = Shape(
    "moodle-grades", "Moodle grades export", moodle_grades_test,
    (EMAIL,), {"email": EMAIL, "number": IDNUMBER, "login": USERNAME},
    title=moodle_title, calculated=moodle_calculated,
    # Its import refuses a course changed after the time this column gives.
    drops=(LAST_DOWNLOADED,))
# Teams exports grades and imports none: a copy is a record.
TEAMS = Shape("teams", "Microsoft Teams grades export", teams_test,
              (EMAIL,), {"email": EMAIL}, title=after_names, record=True,
              points_beside=POINTS)
GOOGLE = Shape("google", "Google Classroom grades download", google_test,
               (EMAIL,), {"email": EMAIL}, skip=google_skip, title=after_names,
               record=True)
PLAIN = Shape("plain", "CSV with an id column", lambda h, has: has(PLAIN_ID),
              (PLAIN_ID,), {"email": EMAIL, "login": PLAIN_LOGIN, "number": PLAIN_NUMBER},
              roles=ROLES, gone=(ENROLMENT, WITHDRAWN), record=True)
SAKAI_GRADEBOOK = Shape(
    "sakai-gradebook", "Sakai gradebook export", sakai_gradebook_test,
    (STUDENT_ID,), {"login": STUDENT_ID, "number": STUDENT_NUMBER},
    title=sakai_title, calculated=sakai_calculated, new_column=before_sakai_totals,
    new_name=sakai_item, points_header=re.compile(r"\[([0-9]+(?:[.,][0-9]+)?)\]$"),
    encoding="iso-8859-1", id_said={"student id": "Your login (username)"})
SAKAI_ROSTER = Shape(
    "sakai-roster", "Sakai roster export", sakai_roster_test,
    (USER_ID, EMAIL), {"login": USER_ID, "email": EMAIL, "number": STUDENT_NUMBER},
    roles=ROLES, gone=(MOODLE_STATUS, {"inactive"}), record=True)
SCHOOLOGY = Shape(
    "schoology", "Schoology gradebook export",
    lambda h, has: has(UNIQUE_USER_ID),
    (UNIQUE_USER_ID,), {"number": UNIQUE_USER_ID, "email": EMAIL, "login": USERNAME},
    title=schoology_title, calculated=schoology_calculated)
OPENEDX_TEAM = ("%s: Open edX's %s names no course team roles (at most the site's "
                "staff, by is_staff): if a learner here is on the course team (a TA), "
                "take them out with --remove")
# Open edX's reports: learners by username (the internal `id`/`Student ID`
# never), those who unenrolled left out; neither has a grade import.
OPENEDX_PROFILE_REPORT = Shape(
    "openedx-profile", "Open edX profile report", openedx_profile_test,
    (USERNAME, EMAIL), {"login": USERNAME, "email": EMAIL}, roles=ROLES,
    gone=(OPENEDX_STATUS, {"unenrolled"}), skip=openedx_skip, record=True,
    team_note=OPENEDX_TEAM % ("%s", "profile report"))
OPENEDX_GRADES = Shape(
    "openedx-grades", "Open edX grade report", openedx_grades_test,
    (USERNAME, EMAIL), {"login": USERNAME, "email": EMAIL}, roles=ROLES,
    gone=(OPENEDX_STATUS, {"unenrolled"}), skip=openedx_skip, record=True,
    team_note=OPENEDX_TEAM % ("%s", "grade report"))
# A registrar's list or any other file, named by --id-column.
OTHER = Shape("other", "CSV", lambda h, has: False, (),
              {"email": EMAIL, "login": PLAIN_LOGIN, "number": PLAIN_NUMBER},
              roles=ROLES, gone=(ENROLMENT, WITHDRAWN), record=True)

# In the order they are told apart: the first whose test passes.
SHAPES = (CANVAS, MOODLE_WORKSHEET, GITHUB, BRIGHTSPACE_CLASSLIST, BRIGHTSPACE, BLACKBOARD,
          OPENEDX_GRADES, OPENEDX_PROFILE_REPORT, SAKAI_GRADEBOOK, SAKAI_ROSTER, SCHOOLOGY,
          MOODLE_PARTICIPANTS, MOODLE_GRADES, TEAMS, GOOGLE, PLAIN)
NAMES = {s.key: s.name for s in SHAPES + (OTHER,)}


def shape_of(header):
    """The Shape of a folded header, or None."""
    def has(names):
        return index_of(header, names) is not None
    return next((s for s in SHAPES if s.test(header, has)), None)


# --- the platforms' files of hand-ins ---

# A quiz report's column of an attempt's state, and the states of one that
# was never handed in (Moodle's, in English, German and French; Canvas's,
# Brightspace's); its mark of such an attempt in the time column.
HANDIN_STATE = ("state", "status", "zustand", "état")
UNFINISHED = {"in progress", "overdue", "never submitted", "abandoned",
              "in bearbeitung", "überfällig", "nie abgegeben", "en cours",
              "en retard", "jamais remis", "draft (not submitted)", "no submission"}
NOT_SUBMITTED = "-"
# A quiz report's rows of averages below its learners' (Moodle's).
AVERAGE_ROWS = ("overall average", "group average", "gesamtdurchschnitt",
                "moyenne générale")

# Times of hand-ins as each platform's export writes them: what the reader
# (handintimes.py) takes without --time-format, each held by a test.
HANDIN_TIMES = {
    "Google Forms": ("12/3/2024 9:07:00", "03/12/2024 09:07:00",
                     "2024/12/03 9:07:00 PM GMT+1"),
    "Microsoft Forms": ("3/14/27 23:58:07",),      # as CSV; a workbook's are its own times
    "Moodle quiz reports": ("14 March 2027  11:58 PM",),
    "Moodle assignments": ("Monday, 21 December 2026, 10:11 AM", "14. März 2027, 23:58"),
    "Canvas": ("2027-03-14 23:58:07 UTC", "Mar 14, 2027 at 11:58pm"),
    "Brightspace": ("Mar 14, 2027 11:58 PM", "2027-03-14T23:58:07.000Z"),
    "Blackboard": ("2027-03-14 23:58:07", "3/14/27 11:58 PM"),
    "ISO 8601": ("2027-03-14T23:58:07+01:00",),
}
# The months' names in those times, in the languages recognised.
MONTH_NAMES = (
    "january february march april may june july august september october november december",
    "januar februar märz april mai juni juli august september oktober november dezember",
    "janvier février mars avril mai juin juillet août septembre octobre novembre décembre")
MONTH_ABBREVIATIONS = {"mrz": 3, "sept": 9, "juil": 7, "janv": 1, "févr": 2, "déc": 12}

# --- what a sign-in form calls a roster's id ---

# The words for the id a roster's column holds, by words of the column's
# folded name (a shape's id_said first); "Your id" when none is found.
ID_WORDS = (
    ("Your email address", ("mail", "courriel")),
    ("Your login (username)", ("login", "username", "user name", "benutzer")),
    ("Your student number", ("number", "nummer", "numéro", "sis user id", "orgdefinedid",
                             "student id", "matrikel")),
)
