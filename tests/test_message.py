"""The learners' messages: every byte of the key and of the id counts, the
four words differ, and the roster's order changes nothing."""

import random

import pytest

from course.sets import message
from support.keys import KEY

IDS = ["learner-%03d" % i for i in range(125)]
# Few words: 2 * 3 * 2 * 1 = 12 messages of four distinct words, so that a
# dozen learners take every one and draws collide all the time.
FEW = (["An", "As"], ["doors", "bread", "bagel"])


def keys_differing_in(index):
    return [KEY[:index] + bytes([KEY[index] ^ b]) + KEY[index + 1:]
            for b in range(16)]


@pytest.mark.parametrize("pairs", [
    [(k, i) for k in keys_differing_in(31) for i in IDS],
    [(k, i) for k in keys_differing_in(0) for i in IDS],
    [(KEY, "%s%s" % (stem, c)) for stem in ("a", "learner-0", "é星")
     for c in "0123456789abcdefghijklmnopqrstuvwxyzé星"],
], ids=["key's last byte", "key's first byte", "id's last character"])
def test_every_byte_counts(pairs):
    """Keys or ids that differ in one place give other messages at the
    first draw, and no two of a couple of thousand collide, as they would
    from a seed cut short."""
    words = message.Words(*message.load_words())
    texts = {message.derive(key, ident, words)[0] for key, ident in pairs}
    assert len(texts) == len(pairs)


def distinct_words(text):
    words = [w.lower() for w in text.split("_")]
    return len(set(words)) == len(words) == message.WORDS


@pytest.mark.parametrize("words, ids", [
    (None, ["learner-%04d" % i for i in range(2000)]),
    (message.Words(*FEW), [str(i) for i in range(12)]),
], ids=["word list", "few words"])
def test_four_distinct_words(words, ids):
    """No word twice in a message, whatever its case."""
    derived = message.derive_all(KEY, ids, words)
    assert [t for t, _ in derived.values() if not distinct_words(t)] == []


@pytest.mark.parametrize("seed", range(6))
def test_roster_order_changes_nothing(seed):
    """With few words the messages collide and draw again, and still each
    learner's message is the same whatever the order of the others."""
    few = message.Words(["An", "As"], ["doors", "bread", "bagel", "adorn"])
    ids = [str(i) for i in range(30)]
    shuffled = ids[:]
    random.Random(seed).shuffle(shuffled)
    assert message.derive_all(KEY, shuffled, few) == message.derive_all(KEY, ids, few)
