"""The probes' judgement of a hidden record, on records written by hand:
a sound one passes, and each thing a broken initialiser could get wrong
is refused."""

import pytest

from probe import hidden, store

AT = 0x56559100                 # where sc lies in this made-up process
NAME_AT = 0x56557008
TEXT = "Andromeda_is_far_yes"    # 20 letters, then the NUL in block[60]


def block(text=TEXT, **changes):
    """The 61 bytes of sc: the record, 16 unused bytes, the message."""
    fields = {"name": NAME_AT, "distance": 31337, "inhabited": 1,
              "message": AT + 40, "next": 0, "prev": 0, **changes}
    data = bytearray(store.RECORD.pack(*(fields[f] for f in store.FIELDS)))
    data += bytes(16) + text.encode().ljust(21, b"\0")
    assert len(data) == store.SC_SIZE
    return data


def judge(data, name=hidden.NAME, text=TEXT):
    return hidden.problems(hidden._galaxy(AT, bytes(data), name), text)


def with_byte(data, index, value):
    data[index] = value
    return data


def test_sound_record_passes():
    assert judge(block()) == []


def case(why, data, name=hidden.NAME, text=TEXT):
    return pytest.param(data, name, text, id=why)


@pytest.mark.parametrize("data, name, text", [
    case("next to the fifth", block(next=AT - 24)),
    case("next not null", block(next=1)),
    case("prev", block(prev=AT - 24)),
    case("message pointer", block(message=AT + 41)),
    case("no message pointer", block(message=0)),
    case("first unused byte", with_byte(block(), 24, 1)),
    case("last unused byte", with_byte(block(), 39, 0x80)),
    case("no NUL after the message", with_byte(block(), 60, ord("x"))),
    case("last byte after a shorter message",
         with_byte(block(TEXT[:-1]), 60, ord("x")), text=TEXT[:-1]),
    case("distance", block(distance=31338)),
    case("not inhabited", block(inhabited=0)),
    case("life 2", block(inhabited=2)),
    case("message", block(TEXT.lower())),
    case("name", block(), name=b"DARK SECRET GALAXZ"),
    case("no name", block(), name=b""),
])
def test_unsound_record_is_refused(data, name, text):
    assert judge(data, name, text) != []
