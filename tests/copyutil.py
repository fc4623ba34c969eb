"""The ways a caller duplicates a value object: pickle with each protocol (a
round trip in this process), copy.copy and copy.deepcopy. Only copy.copy
shares the objects the fields hold."""

import copy
import pickle


def _pickled(protocol):
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol))


COPIES = {**{f"pickle{p}": _pickled(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
          "copy": copy.copy, "deepcopy": copy.deepcopy}
SHALLOW = "copy"



# What a value object holds, for telling whether an operation changed it.

MISSING = object()  # an empty slot, or an object without a __dict__


def holdings(obj):
    """What `obj` holds, as (kind, name, object) triples: each field of its
    package class under its private name, as "own" when the object holds it
    itself (its state names it), else "default" (a converter option reading
    its class-wide default); its instance __dict__ (the dict object, then
    each item); each __slots__ value (MISSING when empty)."""
    import copyreg
    base = next(c for c in type(obj).__mro__ if c.__module__.startswith("vorn_data_access"))
    prefix = f"_{base.__name__}__"
    state = obj.__getstate__()
    own = state[0] if isinstance(state, tuple) else state
    out = [("own" if name in own else "default", name, getattr(obj, name))
           for name in sorted(n for n in dir(base) if n.startswith(prefix))]
    d = getattr(obj, "__dict__", MISSING)
    out.append(("__dict__", None, d))
    if d is not MISSING:
        out += [("item", key, value) for key, value in d.items()]
    out += [("slot", name, getattr(obj, name, MISSING)) for name in copyreg._slotnames(type(obj))]
    return out


def same_holdings(now, before):
    """Whether two holdings() name the same things holding the same objects
    (by identity), in the same order."""
    return len(now) == len(before) and all(a[:2] == b[:2] and a[2] is b[2] for a, b in zip(now, before))


def holdings_roles(now, before, given):
    """holdings() as plain data: each object's role as "before" (what the
    same name held in `before`), "given" (one of the objects `given`, by
    identity), "missing" or "other"."""
    held = {(kind, name): value for kind, name, value in before}
    given_ids = {id(value) for value in given}

    def role(kind, name, value):
        if value is MISSING:
            return "missing"
        if id(value) in given_ids:
            return "given"
        if (kind, name) in held and held[kind, name] is value:
            return "before"
        return "other"

    return [[kind, name, role(kind, name, value)] for kind, name, value in now]
