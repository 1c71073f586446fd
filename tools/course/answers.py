"""A hand-in, whoever gathered it (a platform's file or the course server),
and an answer as it counts: without surrounding blanks, zero-width
characters or quotes, case kept."""

import unicodedata
from dataclasses import dataclass

ZERO_WIDTH = dict.fromkeys(map(ord, "\u200b\u200c\u200d\u2060\ufeff"))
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
