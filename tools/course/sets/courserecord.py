"""The course record (course.json: the course's words, how to hand in, the
deadline, its time zone, the late policy (latepolicy.py), the platform and
the id column) and the one rule of deadlines and of times shown to people.

A deadline is ISO 8601.  A date alone is the end of that day, 23:59:59, in
the course's zone; a time without an offset is read in the course's zone;
a time with an offset is that instant.  The course's zone is the one named
(--timezone); else, for a deadline written with an offset, the machine's
zone when it has that offset at that instant, and otherwise the offset
itself, so that the deadline is shown as it was written; else the
machine's zone.  A local time the course's zone skips (its clocks
spring forward over it) or passes twice is refused, naming both readings;
a date alone ends at the day's last 23:59:59.  A time outside the years
1970 to 2200 is refused.  Files keep ISO 8601 with the offset, read back
by stored(); people see times in the course's zone, with the zone
named."""

import json
import os
import re
from dataclasses import dataclass, field
from datetime import datetime, time, timedelta, timezone
from pathlib import Path

from ..errors import Refused
from ..tables.table import quote, slurp
from . import latepolicy

DATE = re.compile(r"\d{4}-?\d{2}-?\d{2}$")
OFFSET = re.compile(r"UTC([+-])(\d{2}):(\d{2})$")
MAX_WORDS = 2000
FIELDS = ("course", "hand_in", "deadline", "timezone", "platform",
          "platform_name", "id_column", "late")
EXAMPLE = "e.g. 2027-01-15, 2027-01-15T23:59 or 2027-01-15T23:59+01:00"
YEARS = (1970, 2200)            # of a time taken, shown and compared
UTC = timezone.utc


class Unclear(ValueError):
    """A time that is not one instant, or none: the text says why."""


# --- zones ---

def zone(name, told="--timezone"):
    """The tzinfo of an IANA name, or of a fixed offset written UTC+hh:mm."""
    m = OFFSET.match(name or "")
    if m:
        sign, hours, minutes = m.groups()
        offset = timedelta(hours=int(hours), minutes=int(minutes))
        return timezone(-offset if sign == "-" else offset)
    try:
        from zoneinfo import ZoneInfo
        return ZoneInfo(name)
    except (ValueError, OSError, LookupError, TypeError):
        shown = name if str(name).isprintable() and len(str(name)) <= 60 else quote(str(name))
        raise Refused("%s %s: not a time zone this machine knows" % (told, shown)) from None


def machine_zone():
    """The IANA name of this machine's zone (TZ, /etc/localtime, /etc/timezone)."""
    if os.environ.get("TZ", "").lstrip(":"):
        return os.environ["TZ"].lstrip(":")
    try:
        return os.readlink("/etc/localtime").split("zoneinfo/", 1)[1]
    except (OSError, IndexError):
        pass
    try:
        return Path("/etc/timezone").read_text().strip() or "UTC"
    except OSError:
        return "UTC"


def offset_name(moment):
    """UTC+hh:mm of an aware moment."""
    minutes = int(moment.utcoffset().total_seconds() // 60)
    return "UTC%s%02d:%02d" % ("-" if minutes < 0 else "+", abs(minutes) // 60,
                               abs(minutes) % 60)


# --- the rule ---

def written(text):
    """An ISO 8601 time as written: aware only when it has an offset."""
    return datetime.fromisoformat(text.strip().replace(" Z", "Z").replace("Z", "+00:00"))


def sane(moment, what="deadline"):
    """`moment` when it is an instant of the years YEARS (in UTC as well
    as where written); Unclear otherwise."""
    try:
        year = moment.astimezone(UTC).year
    except (OverflowError, ValueError):
        year = None
    if year is None or not YEARS[0] <= min(year, moment.year) <= max(year, moment.year) \
            <= YEARS[1]:
        raise Unclear("not a %s of between the years %d and %d" % ((what,) + YEARS))
    return moment


def readings(local, tz):
    """The instants a wall-clock time `local` (naive) is in `tz`: one, two
    when the clocks pass it twice, none when they skip it."""
    found = []
    for fold in (0, 1):
        moment = local.replace(tzinfo=tz, fold=fold)
        back = moment.astimezone(UTC).astimezone(tz)
        if back.replace(tzinfo=None) == local and moment.utcoffset() not in [
                m.utcoffset() for m in found]:
            found.append(moment)
    return found


def in_zone(local, tz, date_alone=False):
    """A wall-clock time read in `tz`: Unclear, naming both readings and how
    to write an offset, when the zone skips it or passes it twice; a date's
    end is its last 23:59:59."""
    found = readings(local, tz)
    if len(found) == 1 or (found and date_alone):
        return found[-1]
    if found:
        first, then = found
        return _unclear("happens twice in %s (its clocks go back)", local, tz,
                        first.utcoffset(), then.utcoffset())
    before = local.replace(tzinfo=tz, fold=0).utcoffset()
    after = local.replace(tzinfo=tz, fold=1).utcoffset()
    if before == after:         # a zone without a rule for that time
        raise Unclear("no offset")
    return _unclear("does not happen in %s (its clocks skip it)", local, tz,
                    min(before, after), max(before, after))


def _unclear(what, local, tz, *offsets):
    name = getattr(tz, "key", None) or str(tz)
    shown = [local.replace(tzinfo=timezone(o)).isoformat() for o in offsets]
    raise Unclear("%s %s: it reads as %s or as %s; write the one you mean, with "
                  "its offset" % (local.isoformat(sep=" ", timespec="minutes"),
                                  what % name, shown[0], shown[1]))


def parse(text, tz):
    """THE deadline rule: an ISO 8601 time or date, aware, read in `tz`
    when it has no offset; a date alone ends at 23:59:59 of that day.
    Raises ValueError for what is not one, Unclear (a ValueError) for a
    local time `tz` skips or passes twice and for a time outside YEARS."""
    moment = written(text)
    date_alone = bool(DATE.match(text.strip()))
    if date_alone:
        moment = datetime.combine(moment.date(), time(23, 59, 59))
    if moment.tzinfo is None:
        moment = in_zone(moment, tz, date_alone)
    return sane(moment)


def deadline(text, tz, told="--deadline"):
    """parse(), refused in one line naming where it was written."""
    try:
        return parse(text, tz)
    except Unclear as e:
        raise Refused("%s %r: %s" % (told, text[:60], e)) from None
    except (ValueError, OverflowError, TypeError):
        raise Refused("%s %r: not an ISO 8601 time (%s)"
                      % (told, text[:60], EXAMPLE)) from None


def stored(text, where="a stored time"):
    """A time as these tools store it (ISO 8601 with its offset: a hand-in,
    an extension), aware; None for an empty one; Refused in one line when it
    is damaged, has no offset or lies outside YEARS.  Every reader of a
    stored time reads it here."""
    if not text:
        return None
    try:
        moment = datetime.fromisoformat(text)
        if moment.utcoffset() is None:
            raise Unclear("no offset")
        return sane(moment, "time")
    except (ValueError, OverflowError, TypeError) as e:
        raise Refused("%s %r: not a stored time (%s)" % (
            where, str(text)[:60], e if isinstance(e, Unclear) else "ISO 8601 with "
            "an offset")) from None


def zone_for(named, text):
    """The course's zone's name: `named`; else that of the machine when a
    deadline written with an offset has that offset there, else the offset;
    else the machine's."""
    if named:
        zone(named)
        return named
    machine = machine_zone()
    if text:
        moment = deadline(text, zone(machine, "this machine's zone"))
        offset = written(text).utcoffset()
        if offset is not None and moment.astimezone(zone(machine)).utcoffset() != offset:
            return offset_name(moment)
    return machine


def shown(moment, tz, named=True):
    """A time as a person reads it: in the course's zone, with the zone
    named unless the page names it once (`named` False)."""
    if moment is None:
        return ""
    local = moment.astimezone(tz)
    text = local.strftime("%Y-%m-%d %H:%M")
    return "%s (%s)" % (text, zone_label(tz, local)) if named else text


def zone_label(tz, moment=None):
    """The zone's name and its offset then: `Europe/Berlin, UTC+01:00`."""
    moment = (moment or datetime.now(timezone.utc)).astimezone(tz)
    name = getattr(tz, "key", None) or offset_name(moment)
    if name == offset_name(moment) or name.replace("Etc/", "") in ("UTC", "UCT", "Zulu"):
        return name
    return "%s, %s" % (name, offset_name(moment))


# --- the record ---

@dataclass(frozen=True)
class Course:
    words: str = None               # atop TASK.txt and the pages
    hand_in: str = None             # how to hand in
    deadline: datetime = None       # aware, or None
    timezone: str = "UTC"           # IANA name, or UTC+hh:mm
    platform: str = None
    platform_name: str = None
    id_column: str = None
    rest: dict = field(default_factory=dict)     # fields of a later version, kept
    late: latepolicy.Policy = latepolicy.NONE    # what a late hand-in earns

    @property
    def zone(self):
        return zone(self.timezone, "course.json: timezone")

    def shown(self, moment, named=True):
        return shown(moment, self.zone, named)

    def zone_label(self, moment=None):
        return zone_label(self.zone, moment or self.deadline)

    def deadline_of(self, text, told="--deadline"):
        """A deadline written for this course (an extension, an option)."""
        return deadline(text, self.zone, told)

    def policy_of(self, text, told="--late"):
        """A late policy written for this course: its times read by the
        deadline rule, each after the deadline; Refused in one line."""
        return policy(text, self.zone, self.deadline, told)

    def title(self):
        return self.words.split("\n")[0][:80] if self.words else "starchart"

    def to_json(self):
        data = dict(self.rest)
        data.update(course=self.words, hand_in=self.hand_in,
                    deadline=self.deadline.isoformat() if self.deadline else None,
                    timezone=self.timezone, platform=self.platform,
                    platform_name=self.platform_name, id_column=self.id_column)
        if not self.late.none:
            data["late"] = self.late.text()
        return json.dumps(data, indent=2, ensure_ascii=False) + "\n"


def policy(text, tz, due, told="--late"):
    """latepolicy.parse() by the deadline rule in `tz`, Refused in one line."""
    def when(at):
        return deadline(at.strip(), tz, told)
    try:
        return latepolicy.parse(text, when, due)
    except ValueError as e:
        raise Refused("%s: %s" % (told, e)) from None


def made(named_zone=None, deadline_text=None, words=None, hand_in=None, before=None,
         late_text=None):
    """The record of a set being made: the options over an earlier set's.
    The zone is the one named, else the earlier set's, else zone_for()'s."""
    for name, value in (("--course", words), ("--hand-in", hand_in)):
        if value is not None and len(value) > MAX_WORDS:
            raise Refused("%s: over %d characters" % (name, MAX_WORDS))
    name = named_zone or (before.timezone if before else zone_for(None, deadline_text))
    tz = zone(name)
    moment = deadline(deadline_text, tz) if deadline_text is not None else \
        before.deadline if before else None
    before = before or Course()
    late = policy(late_text, tz, moment) if late_text is not None else before.late
    if late_text is None and not late.none:      # the earlier set's, held to a new deadline
        late = policy(late.text(), tz, moment, "the set's late policy")
    return Course(words if words is not None else before.words,
                  hand_in if hand_in is not None else before.hand_in,
                  moment.astimezone(tz) if moment else None, name,
                  before.platform, before.platform_name, before.id_column,
                  dict(before.rest), late)


def from_json(data, where):
    """The Course of course.json's parsed contents; Refused in one line."""
    if not isinstance(data, dict):
        raise Refused("%s: not a JSON object" % where)
    for name in FIELDS:
        if not isinstance(data.get(name), (str, type(None))):
            raise Refused("%s: %s is not a string" % (where, name))
    name = data.get("timezone") or "UTC"
    tz = zone(name, "%s: timezone" % where)
    moment = deadline(data["deadline"], tz, "%s: deadline" % where) \
        if data.get("deadline") else None
    late = policy(data["late"], tz, moment, "%s: late" % where) \
        if data.get("late") else latepolicy.NONE
    rest = {k: v for k, v in data.items() if k not in FIELDS}
    return Course(data.get("course"), data.get("hand_in"), moment, name,
                  data.get("platform"), data.get("platform_name"),
                  data.get("id_column"), rest, late)


def read(path):
    """The Course of a course.json; Refused in one line when it is damaged."""
    try:
        data = json.loads(slurp(path).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise Refused("%s: not JSON: %s" % (path, e)) from None
    return from_json(data, path)
