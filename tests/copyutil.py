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

