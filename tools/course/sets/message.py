"""A learner's hidden message, derived from the course key and the
learner's id: HMAC-SHA256(key, id) seeds a stream of draws (HMAC-SHA256
again, over a counter), from which come four words of words.txt, joined by
the three underscores, the first word capitalised, and for each letter the
(entry, position) of the galaxy name it is copied from.  Without the key,
the id and the source tell nothing of the message."""

import hashlib
import hmac
from pathlib import Path

# The visible entries of galaxy_name, as the program holds them.
NAMES = ("NGS 2366", "Andromeda", "Messier", "Sombrero", "Triangulum")
LENGTH = 20
WORDS = 4                       # and WORDS - 1 underscores between them
LETTERS = LENGTH - (WORDS - 1)
ATTEMPTS = 1000                 # draws of one learner before the list is too short

# Every place of each character: [(entry, position), ...].
PLACES = {}
for _entry, _name in enumerate(NAMES):
    for _pos, _c in enumerate(_name):
        PLACES.setdefault(_c, []).append((_entry, _pos))


def _spellable(word):
    return all(c in PLACES for c in word)


def load_words(path=Path(__file__).with_name("words.txt")):
    """(first words, other words): the first word is written capitalised."""
    words = [w for line in path.read_text().splitlines()
             if not line.startswith("#") for w in line.split()]
    first = sorted({w.capitalize() for w in words
                    if _spellable(w.capitalize())})
    rest = sorted({w for w in words if _spellable(w)})
    return first, rest


def shapes(first, rest):
    """The word lengths (l1, ..., l4) that add up to LETTERS."""
    by_length = ({len(w) for w in first}, {len(w) for w in rest})
    out = [()]
    for slot in range(WORDS):
        lengths = by_length[slot > 0]
        out = [s + (n,) for s in out for n in lengths
               if sum(s) + n <= LETTERS]
    return [s for s in out if sum(s) == LETTERS]


class Draws:
    """Uniform draws from a seed: HMAC-SHA256(seed, counter), 32 bits at a
    time, with rejection so that no choice leans."""

    def __init__(self, seed):
        self.seed, self.counter, self.pool = seed, 0, b""

    def below(self, n):
        limit = (1 << 32) - (1 << 32) % n
        while True:
            if len(self.pool) < 4:
                self.pool += hmac.new(self.seed, self.counter.to_bytes(8, "big"),
                                      hashlib.sha256).digest()
                self.counter += 1
            value = int.from_bytes(self.pool[:4], "big")
            self.pool = self.pool[4:]
            if value < limit:
                return value % n

    def choice(self, seq):
        return seq[self.below(len(seq))]


class Words:
    def __init__(self, first, rest):
        self.shapes = shapes(first, rest)
        if not self.shapes:
            raise ValueError("no four words of the list make %d letters" % LETTERS)
        self.by_length = [{}, {}]
        for slot, words in enumerate((first, rest)):
            for w in words:
                self.by_length[slot].setdefault(len(w), []).append(w)


def derive(key, ident, words, attempt=0):
    """(message, table) for one learner: the table has, for each of the
    LENGTH characters, (entry, position) or None for an underscore;
    (None, None) where the words cannot make four distinct ones."""
    seed = hmac.new(key, ident.encode(), hashlib.sha256).digest()
    if attempt:
        seed = hmac.new(seed, b"attempt %d" % attempt, hashlib.sha256).digest()
    draw = Draws(seed)
    chosen = []
    for slot, length in enumerate(draw.choice(words.shapes)):
        candidates = words.by_length[slot > 0][length]
        # No word twice in a message: a few draws find another, and where
        # they do not, one of the words that are left is drawn.
        used = {w.lower() for w in chosen}
        for _ in range(8):
            word = draw.choice(candidates)
            if word.lower() not in used:
                break
        else:
            left = [w for w in candidates if w.lower() not in used]
            if not left:
                return None, None
            word = draw.choice(left)
        chosen.append(word)
    message = "_".join(chosen)
    table = [None if c == "_" else draw.choice(PLACES[c]) for c in message]
    return message, table


def misshapen(text):
    """Why `text` is no learner's message, by its shape alone (its length,
    a character no message holds, its underscores), or None: what a
    learner may be told without learning anything of a message."""
    if len(text) != LENGTH:
        return "a message has %d characters; this has %d" % (LENGTH, len(text))
    strange = sorted({c for c in text if not (c == "_" or c.isalpha() and c in PLACES)})
    if strange:
        return "no message holds %s" % ", ".join(
            ("\u201c%s\u201d" % c if c.isprintable() and not c.isspace()
             else "U+%04X" % ord(c)) for c in strange[:5])
    if text.count("_") != WORDS - 1 or "__" in text or text[0] == "_" or text[-1] == "_":
        return "a message is %d words joined by %d underscores" % (WORDS, WORDS - 1)
    return None


def derive_all(key, ids, words=None, taken=()):
    """{id: (message, table)}, the messages distinct, and none of `taken`
    (the messages of a set's learners already).  The ids are taken in
    sorted order, so that the roster's order changes nothing; an id whose
    message is taken draws again."""
    words = words or Words(*load_words())
    taken, out = set(taken), {}
    for ident in sorted(ids):
        for attempt in range(ATTEMPTS):
            message, table = derive(key, ident, words, attempt)
            if message is not None and message not in taken:
                break
        else:
            raise ValueError("the word list has too few messages for the roster")
        taken.add(message)
        out[ident] = (message, table)
    return out


def table_of(key, ident, text, words=None):
    """The table that makes learner `ident`'s message `text` from `key`,
    at whichever of its draws gives it; None when none does."""
    words = words or Words(*load_words())
    for attempt in range(ATTEMPTS):
        message, table = derive(key, ident, words, attempt)
        if message == text:
            return table
    return None


def reproduces(key, ident, text, words=None):
    """Whether `key` gives learner `ident` the message `text` at one of its
    draws: how a set's messages are traced back to the key it was made
    with, whatever the messages that made a learner draw again."""
    words = words or Words(*load_words())
    return any(derive(key, ident, words, attempt)[0] == text
               for attempt in range(ATTEMPTS))


def spell(table):
    """The message that `table` makes the initialiser copy."""
    return "".join("_" if t is None else NAMES[t[0]][t[1]] for t in table)


def header(table):
    """message_key.h for `table`."""
    lines = ["/* One learner's hidden message, written by tools/handouts. */"]
    for t in table:
        lines.append("\t{ underscore, 0 }," if t is None else
                     "\t{ %d, %d }," % t)
    return "\n".join(lines) + "\n"
