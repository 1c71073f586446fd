"""The galaxy store of a 32-bit deliverable, decoded from raw bytes."""

import struct

RECORD = struct.Struct("<IiiIII")       # name, distance, inhabited, message, next, prev
FIELDS = ("name", "distance", "inhabited", "message", "next", "prev")
STARBASE_SIZE = 5 * RECORD.size         # 120
SC_SIZE = 61
UNUSED = slice(24, 40)
MESSAGE = slice(40, 61)


def record(data, offset=0):
    return dict(zip(FIELDS, RECORD.unpack_from(data, offset)))


def starbase(data):
    return [record(data, i * RECORD.size) for i in range(5)]


def cstring(data):
    return data.split(b"\0", 1)[0]
