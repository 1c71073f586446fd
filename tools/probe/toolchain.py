"""Placeholder until the toolchain record lands."""


def buildinfo():
    return ""
