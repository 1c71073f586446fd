"""A picture of the class for the instructor's page, drawn here as inline SVG
(no script, no outside asset, nothing the page's Content-Security-Policy
refuses: presentation attributes, never style): how many learners had
downloaded, tried and solved over time against the deadline; hand-ins per
hour; and who handed in whose message, exact or close.  Each picture comes
with its numbers in words, for screen readers and for reading."""

import math
from datetime import timedelta

from markupsafe import Markup, escape

# Room for words twice the size they are drawn at: a phone shows the
# chart at half its size and the stylesheet doubles its words there.
W, H = 640, 280
LEFT, RIGHT, TOP, BOTTOM = 52, 24, 56, 60
LEGEND = 180                # between the legend's words
LINES = (("downloaded", "#1f77b4", ""), ("tried", "#ff7f0e", "6 3"),
         ("solved", "#2ca02c", ""))
HOURS = 48                  # the hand-ins' bars: the last two days of them


def _x(t, start, span):
    return LEFT + (W - LEFT - RIGHT) * ((t - start).total_seconds() / span)


def _y(n, most):
    return H - BOTTOM - (H - TOP - BOTTOM) * (n / most if most else 0)


def progress(series, learners, deadline, now, shown, marks=()):
    """(svg, words) of the learners who had downloaded, tried and solved by
    each moment: `series` {name: [aware times, one per learner]}, of
    `learners` in all; `marks` [(aware time, words)] of signals, a red mark
    each under the axis."""
    times = sorted(t for ts in series.values() for t in ts)
    total = {name: len(ts) for name, ts in series.items()}
    words = "; ".join("%d %s" % (total[n], n) for n, _, _ in LINES)
    if not times:
        return None, "No learner has downloaded or handed in yet."
    start, end = times[0], max(times[-1], min(now, deadline) if deadline else times[-1])
    if deadline and start <= deadline <= end + (end - start) / 10:
        end = max(end, deadline)
    span = max((end - start).total_seconds(), 60.0)
    most = max(total.values()) or 1
    parts = []
    for name, colour, dash in LINES:
        # A step at each pixel the count rises in, however many learners.
        steps, n = {}, 0
        for t in sorted(series[name]):
            n += 1
            steps.setdefault(round(_x(t, start, span)), [n - 1, n])[1] = n
        points = ["%.1f,%.1f" % (_x(start, start, span), _y(0, most))]
        for x, (low, high) in sorted(steps.items()):
            points += ["%d,%.1f" % (x, _y(low, most)), "%d,%.1f" % (x, _y(high, most))]
        points.append("%.1f,%.1f" % (_x(end, start, span), _y(n, most)))
        parts.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2"%s/>'
                     % (" ".join(points), colour,
                        ' stroke-dasharray="%s"' % dash if dash else ""))
    if deadline and start <= deadline <= end:
        x = _x(deadline, start, span)
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#a00" '
                     'stroke-dasharray="2 2"/><text x="%.1f" y="%d" fill="#a00" '
                     'font-size="11" text-anchor="end">deadline</text>'
                     % (x, TOP - 4, x, H - BOTTOM, x - 3, TOP - 8))
    parts += _axes(most, shown(start), shown(end))
    parts += ['<text x="%d" y="%d" font-size="11" fill="%s">%s</text>'
              % (LEFT + 8 + LEGEND * i, 26, colour, name) for i, (name, colour, _) in enumerate(LINES)]
    marked = [(t, w) for t, w in marks if start <= t <= end]
    parts += ['<path class="signal" d="M%.1f,%d l-4,8 h8 z" fill="#a00"><title>%s</title></path>'
              % (_x(t, start, span), H - BOTTOM + 2, escape(w)) for t, w in marked]
    return _svg("progress", parts), "By %s: %s, of %d learners.%s" % (
        shown(end), words, learners, " %d signal%s marked in red under the axis." % (
            len(marked), "" if len(marked) == 1 else "s") if marked else "")


def per_hour(times, now, shown):
    """(svg, words) of hand-ins per hour over the last HOURS hours up to the
    last hand-in (or now)."""
    if not times:
        return None, "No hand-ins yet."
    end = max(times).replace(minute=0, second=0, microsecond=0) + timedelta(hours=1)
    start = end - timedelta(hours=HOURS)
    counts = [0] * HOURS
    for t in times:
        if start <= t < end:
            counts[int((t - start).total_seconds() // 3600)] += 1
    most = max(counts) or 1
    bar = (W - LEFT - RIGHT) / HOURS
    parts = ['<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="#1f77b4"/>'
             % (LEFT + i * bar + 1, _y(c, most), max(bar - 2, 1), H - BOTTOM - _y(c, most))
             for i, c in enumerate(counts) if c]
    parts += _axes(most, shown(start), shown(end))
    busiest = max(range(HOURS), key=lambda i: counts[i])
    return _svg("hand-ins per hour", parts), (
        "%d hand-ins in the %d hours to %s; the busiest hour, from %s, had %d."
        % (sum(counts), HOURS, shown(end), shown(start + timedelta(hours=busiest)),
           counts[busiest]))


def copies(alerts):
    """(svg, words) of who handed in whose message: an arrow from the
    learner who handed it in to its owner, solid for exact, dashed for
    close.  `alerts` [(submitter, owner, close)]."""
    if not alerts:
        return None, "No hand-in is another learner's message."
    edges = {}
    for submitter, owner, close in alerts:
        exact = edges.get((submitter, owner), False) or not close
        edges[(submitter, owner)] = exact
    people = sorted({p for e in edges for p in e})
    size, r = 320, 120
    at = {p: (size / 2 + r * math.cos(2 * math.pi * i / len(people) - math.pi / 2),
              size / 2 + r * math.sin(2 * math.pi * i / len(people) - math.pi / 2))
          for i, p in enumerate(people)}
    parts = ['<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" '
             'markerWidth="6" markerHeight="6" orient="auto-start-reverse">'
             '<path d="M0,0 L10,5 L0,10 z" fill="#a00"/></marker></defs>']
    for (a, b), exact in sorted(edges.items()):
        (x1, y1), (x2, y2) = at[a], at[b]
        d = math.hypot(x2 - x1, y2 - y1) or 1
        parts.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#a00" '
                     'stroke-width="1.5" marker-end="url(#arrow)"%s/>'
                     % (x1 + (x2 - x1) * 8 / d, y1 + (y2 - y1) * 8 / d,
                        x2 - (x2 - x1) * 10 / d, y2 - (y2 - y1) * 10 / d,
                        "" if exact else ' stroke-dasharray="4 3"'))
    for p, (x, y) in at.items():
        parts.append('<circle cx="%.1f" cy="%.1f" r="5" fill="#555"/>'
                     '<text x="%.1f" y="%.1f" font-size="11" text-anchor="middle">%s</text>'
                     % (x, y, x, y - 9 if y < size / 2 else y + 18, escape(p[:24])))
    words = "; ".join("%s handed in %s of %s" % (a, "the message" if exact else
                                                 "a message close to that", b)
                      for (a, b), exact in sorted(edges.items()))
    return _svg("copies", parts, size, size, "graph"), words + "."


def _axes(most, first, last):
    bottom = H - BOTTOM
    return ['<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#888"/>' % (LEFT, bottom, W - RIGHT, bottom),
            '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#888"/>' % (LEFT, TOP, LEFT, bottom),
            '<text x="%d" y="%d" font-size="11" text-anchor="end">%d</text>' % (LEFT - 6, TOP + 8, most),
            '<text x="%d" y="%d" font-size="11" text-anchor="end">0</text>' % (LEFT - 6, bottom),
            _lines(LEFT, bottom + 24, first, "start"), _lines(W - RIGHT, bottom + 24, last, "end")]


def _lines(x, y, text, anchor):
    """A time's words under an axis: the time, and its offset below."""
    first, _, second = text.rpartition(" ") if text.count(" ") > 1 else (text, "", "")
    return ('<text x="%d" y="%d" font-size="11" text-anchor="%s">%s<tspan x="%d" dy="1.2em">'
            '%s</tspan></text>' % (x, y, anchor, escape(first), x, escape(second)))


def _svg(title, parts, width=W, height=H, kind="chart"):
    return Markup('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" '
                  'class="%s" aria-hidden="true" focusable="false"><title>%s</title>%s</svg>'
                  % (width, height, kind, escape(title), "".join(parts)))
