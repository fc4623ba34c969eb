"""Shared by the tests of the records' hashes."""


def reduced(value):
    """What the runtime's hash() makes of an integer that __hash__ returned."""
    h = value if -2**63 <= value < 2**63 else hash(value)
    return -2 if h == -1 else h
