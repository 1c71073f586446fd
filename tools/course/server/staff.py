"""The staff's blueprint: the instructor gives each member of the staff a
sign-in of their own, in a role, and ends it; the audit log of every
change (audit.py), who made it and when, as a page and as CSV."""

from flask import Blueprint, g, make_response, render_template

from . import exports, roles
from .audit import audit
from .auth import allowed, course, field

bp = Blueprint("staff", __name__, url_prefix="/instructor")
SHOWN = 200                     # entries of the log on its page, the latest


def staff_page(status=200, **extra):
    rows = [{"name": n, "role": r, "made": m, "ended": e} for n, r, m, e in
            course().state.staff()]
    return make_response(render_template("staff.html", members=rows,
                                          roles=roles.ROLES, **extra), status)


@bp.get("/staff")
@allowed("staff")
def home():
    """The staff's sign-ins (the instructor's role alone)."""
    return staff_page()


@bp.post("/staff")
@allowed("staff")
def issue():
    """The page with a new sign-in token of that name and role, shown only
    now (one the name had before no longer works, its sessions end); 400
    for a name or role it does not take.

    Fields: `name`, `role` (`instructor`, `grader`, `viewer`), `csrf`."""
    name, role = " ".join(field("name").split()), field("role")
    if not roles.NAME.fullmatch(name) or name.casefold() == "instructor":
        return staff_page(400, notice="A name of letters and digits, at most 60 "
                          "characters, and not \u201cinstructor\u201d.")
    if role not in roles.ROLES:
        return staff_page(400, notice="No such role.")
    token = course().state.new_staff(name, role)
    audit(g.who, "sign-in issued to %s as %s" % (name, role))
    return staff_page(issued=name, token=token)


@bp.post("/staff/end")
@allowed("staff")
def end():
    """The page: that name's sign-in ended, and its sessions; 400 for a
    name that has none.

    Fields: `name`, `csrf`."""
    name = " ".join(field("name").split())
    if not course().state.end_staff(name):
        return staff_page(400, notice="No one of that name has a sign-in.")
    audit(g.who, "sign-in of %s ended" % name)
    return staff_page(notice="%s's sign-in is ended, and their sessions." % name)


@bp.get("/audit")
@allowed("see")
def log():
    """The audit log, the latest 200 changes first: when, who, in what
    role, what (every role of the staff)."""
    entries = course().state.audited()
    return render_template("audit.html", entries=entries[::-1][:SHOWN], total=len(entries))


@bp.get("/audit.csv")
@allowed("export")
def export():
    """Every change: `time`, `who`, `role`, `what`, every cell neutral."""
    state = course().state
    state.event("exported audit.csv")
    return exports.download(exports.AUDIT_HEADER, exports.audit_rows(state), "audit.csv")
