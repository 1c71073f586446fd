"""A hand-in, whoever gathered it (a platform's file or the course server),
and an answer as it counts: without surrounding blanks, zero-width
characters or quotes, case kept; a platform's cell that kept an editor's
markup read as its text."""

import html
import re
import unicodedata
from dataclasses import dataclass

ZERO_WIDTH = dict.fromkeys(map(ord, "\u200b\u200c\u200d\u2060\ufeff"))
# An editor's markup, as a quiz's essay question keeps it: tags and entities.
MARKUP = re.compile(r"</?[a-zA-Z][a-zA-Z0-9]*(?:\s[^<>]*)?/?>|&(?:#[0-9]+|#[xX][0-9a-fA-F]+|"
                    r"[a-zA-Z][a-zA-Z0-9]*);")
BREAKS = re.compile(r"<(?:br|/?p|/?div|/?li)(?:\s[^<>]*)?/?>", re.IGNORECASE)
TAG = re.compile(r"</?[a-zA-Z][a-zA-Z0-9]*(?:\s[^<>]*)?/?>")
QUOTES = ('""', "''", "``", "\u201c\u201d", "\u2018\u2019", "\u00ab\u00bb",
          "\u201e\u201c", "\u201a\u2018")


@dataclass(frozen=True)
class HandIn:
    id: str             # the learner's id in the answer key
    time: object        # aware datetime; or the order, where nothing tells the time
    answer: str         # as handed in
    where: str          # `line 5` of a file, `hand-in 12` of the server


def clean(answer):
    """An answer as it counts: without surrounding blanks, zero-width
    characters or surrounding quotes; NFC; case kept."""
    text = unicodedata.normalize("NFC", answer.translate(ZERO_WIDTH)).strip()
    while len(text) >= 2 and text[0] + text[-1] in QUOTES:
        text = text[1:-1].strip()
    return text


def as_text(cell):
    """(text, True) of a cell that holds an editor's markup (`<p>word</p>`,
    `&amp;`, `<br>`): its tags taken out, a break or a paragraph a line
    end, its entities as their characters; else (cell, False)."""
    if not MARKUP.search(cell):
        return cell, False
    return html.unescape(TAG.sub("", BREAKS.sub("\n", cell))), True
