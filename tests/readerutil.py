"""Shared by the reader tests (through conftest.py's `reader` fixture): a
reader whose class-private members are reached by their short names
(``r.read_int32()`` for ``_QelFileReader__read_int32``)."""


def h(text):
    """The bytes a hex text spells."""
    return bytes.fromhex(text)


class Priv:
    """Reaches the reader's class-private members by their short names."""

    def __init__(self, obj):
        object.__setattr__(self, "obj", obj)

    def __getattr__(self, name):
        return getattr(self.obj, "_QelFileReader__" + name)

    def __setattr__(self, name, value):
        setattr(self.obj, "_QelFileReader__" + name, value)
