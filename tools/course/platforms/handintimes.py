"""Times of hand-ins as the platforms' exports write them (shapes.py's
HANDIN_TIMES, and their month names), read into aware datetimes.

Numeric dates put the day or the month first, decided once per file; a
time without an offset is in the course's zone.  Anything else is not a
time: the caller refuses the run and names --time-format."""

import re
from datetime import datetime, timedelta, timezone as fixed

from ..errors import Refused
from ..tables.table import fold
from .shapes import MONTH_ABBREVIATIONS, MONTH_NAMES

# A date with slashes, dots or dashes, then a time.
NUMERIC = re.compile(r"""(\d{1,4})([/.-])(\d{1,2})[/.-](\d{1,4}),?
    (?:[ T]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?\s*([AaPp]\.?[Mm]\.?)?)?
    \s*(Z|(?:GMT|UTC)?\s*(?:([+-])(\d{1,2})(?::?(\d{2}))?)?)$""", re.X)
CLOCK = r"""(?:,?\s+(?:at\s+|um\s+|à\s+)?(\d{1,2})[:h](\d{2})(?::(\d{2}))?
    \s*([AaPp]\.?[Mm]\.?)?)?\s*(Z|(?:GMT|UTC)?\s*(?:([+-])(\d{1,2})(?::?(\d{2}))?)?)$"""
WEEKDAY = r"(?:[^\W\d_]+\.?,?\s+)?"
# 14 March 2027  11:58 PM; Monday, 21 December 2026, 10:11 AM; 14. März 2027
DAY_MONTH = re.compile(WEEKDAY + r"(\d{1,2})\.?\s+([^\W\d_]+)\.?,?\s+(\d{4})" + CLOCK,
                       re.X)
# Mar 14, 2027 11:58 PM; March 14th, 2027 at 11:58pm
MONTH_DAY = re.compile(WEEKDAY + r"([^\W\d_]+)\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(\d{4})"
                       + CLOCK, re.X)

MONTHS = {}
for names in MONTH_NAMES:
    for n, name in enumerate(names.split(), 1):
        MONTHS[name] = n
        MONTHS.setdefault(name[:3], n)
        MONTHS.setdefault(name[:4], n)
MONTHS.update(MONTH_ABBREVIATIONS)
EXAMPLE = "--time-format '%d %B %Y %I:%M %p'"


def aware(moment, tz):
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=tz)


def numeric_parts(text):
    m = NUMERIC.match(text.strip())
    return m.groups() if m else None


def day_first(values, path):
    """Whether a file's numeric d/m/y dates put the day first, decided once
    from all its values; None when no value tells and none needs telling."""
    firsts, seconds = False, False
    ambiguous = None
    for line, text in values:
        p = numeric_parts(text) if isinstance(text, str) else None
        if not p or len(p[0]) == 4 or p[1] == ".":
            continue
        a, b = int(p[0]), int(p[2])
        firsts |= a > 12
        seconds |= b > 12
        if a <= 12 and b <= 12 and a != b:
            ambiguous = ambiguous or (line, text)
    if firsts and seconds:
        raise Refused("%s: its dates are written both day first and month first; "
                      "name the order with --time-format" % path)
    if firsts or seconds:
        return firsts
    if ambiguous:
        raise Refused("%s: line %d: every date could be day/month or month/day "
                      "(%r); name the order with --time-format, e.g. "
                      "--time-format '%%d/%%m/%%Y %%H:%%M:%%S'"
                      % (path, ambiguous[0], ambiguous[1]))
    return None


def clock(y, mo, d, hh, mm, ss, ampm, z, sign, oh, om, tz):
    """The aware time of a date and a time of day as read."""
    h = int(hh or 0)
    if ampm:
        if not 1 <= h <= 12:
            raise ValueError("hour %d with %s" % (h, ampm))
        h = h % 12 + (12 if ampm[0] in "pP" else 0)
    moment = datetime(y, mo, d, h, int(mm or 0), int(ss or 0))
    if z == "Z" or (z and z.strip() in ("GMT", "UTC")):
        return moment.replace(tzinfo=fixed.utc)
    if sign:
        offset = timedelta(hours=int(oh), minutes=int(om or 0))
        return moment.replace(tzinfo=fixed(offset if sign == "+" else -offset))
    return aware(moment, tz)


def month(name):
    n = MONTHS.get(fold(name).rstrip("."))
    if n is None:
        raise ValueError("no month %r" % name)
    return n


def named(text, tz):
    """A time whose month is written as a word, or None."""
    m = DAY_MONTH.match(text)
    if m:
        d, mon, y = m.groups()[:3]
        return clock(int(y), month(mon), int(d), *m.groups()[3:], tz)
    m = MONTH_DAY.match(text)
    if m:
        mon, d, y = m.groups()[:3]
        return clock(int(y), month(mon), int(d), *m.groups()[3:], tz)
    return None


def hand_in_time(value, tz, first, time_format=None):
    """A hand-in's time, aware; ValueError when it is not one."""
    if isinstance(value, datetime):
        return aware(value, tz)
    text = " ".join(str(value).split())
    if time_format:
        return aware(datetime.strptime(str(value).strip(), time_format), tz)
    p = numeric_parts(text)
    if p is not None:
        a, sep, b, c = p[:4]
        if len(a) == 4:
            y, mo, d = int(a), int(b), int(c)
        else:
            y = int(c) + (2000 if len(c) <= 2 else 0)
            d, mo = (int(a), int(b)) if (first or sep == ".") else (int(b), int(a))
        return clock(y, mo, d, *p[4:], tz)
    moment = named(text, tz)
    if moment is not None:
        return moment
    return aware(datetime.fromisoformat(text.replace("Z", "+00:00")), tz)


def unreadable(path, where, value, time_format):
    """The refusal of a run whose hand-in has a time that cannot be read."""
    value = str(value)
    if time_format:
        return Refused("%s: %s: %r does not fit --time-format %r; a hand-in whose "
                       "time cannot be read is never taken as none"
                       % (path, where, value, time_format))
    return Refused("%s: %s: %r is no time this tool can read; name how the times "
                   "are written with --time-format (strptime's, e.g. %s)"
                   % (path, where, value, EXAMPLE))
