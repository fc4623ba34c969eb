"""A module of the package imported again, as the child interpreters of
test_module_state.py, test_reimport.py and allocfail.py see it: the new module
object holds the namespace of the first execution (the same objects), with
import attributes of its own; objects made before and after mix."""
import importlib
import pickle
import shutil
import sys
from pathlib import Path

PACKAGE = "vorn_data_access"

# What the import system sets on each module object it makes.
IMPORT_ATTRIBUTES = frozenset({"__name__", "__spec__", "__loader__", "__file__", "__package__", "__path__",
                               "__cached__"})

_MISSING = object()


def namespace(module):
    """The module's namespace without its import attributes."""
    return {key: value for key, value in vars(module).items() if key not in IMPORT_ATTRIBUTES}


def differences(module, first):
    """The names under which `module` holds other objects than the
    namespace `first`, sorted."""
    now = namespace(module)
    return sorted(key for key in now.keys() | first.keys() if now.get(key, _MISSING) is not first.get(key, _MISSING))


def purge():
    """Removes every entry of the package from sys.modules."""
    for name in [name for name in sys.modules if name == PACKAGE or name.startswith(PACKAGE + ".")]:
        del sys.modules[name]


def made_anew(name):
    """A new module object of `name`, made by importlib.util.module_from_spec
    from what the import system finds for the name, and executed (not
    entered in sys.modules)."""
    import importlib.util
    found = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def from_library_copy(name, directory):
    """A new module object of `name`, made and executed from a copy of its
    library file in `directory`: the copy is a library of its own to the
    dynamic loader, with statics of its own."""
    import importlib.util
    original = Path(importlib.util.find_spec(name).origin)
    copy = Path(directory) / original.name
    shutil.copyfile(original, copy)
    found = importlib.util.spec_from_file_location(name, copy)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    assert module.__file__ == str(copy)
    return module


class Made:
    """Objects of the sample file made through the modules that sys.modules
    holds now: an MS analysis with conditions made from its spectra, one
    with stored (vendor) conditions, and value objects of several modules."""

    def __init__(self, sample):
        access = importlib.import_module(PACKAGE + ".access")
        common = importlib.import_module(PACKAGE + ".common")
        qual = importlib.import_module(PACKAGE + ".qual")
        converter = importlib.import_module(PACKAGE + ".converter")
        self.file = access.VornFile(sample)
        measurement = self.file.get_measurement(0)
        self.derived = measurement.get_qual_analysis(0)
        self.stored = measurement.get_qual_analysis(1)
        self.conditions = list(self.derived.unique_acquisition_conditions) + \
            list(self.stored.unique_acquisition_conditions)
        self.vendor = [x for c in self.conditions for x in c.additional_conditions]
        assert self.vendor, "the sample holds a vendor condition"
        self.range = common.ValueRange(100.0, 200.0)
        self.option = qual.ChromatogramFilterOption(self.conditions[0], self.range)
        options = converter.ConvertOptions()
        options.qual_options = converter.QualOptions()
        options.qual_options.keep_profile_spectra = True
        self.options = options

    def comparable(self):
        """The value objects that compare equal by value."""
        return [*self.conditions, *self.vendor, self.range]

    def values(self):
        return [*self.comparable(), self.option, self.options]


def _points(points):
    return [(p.retention_time, p.intensity) for p in points]


def _value_text(value):
    if type(value).__name__ == "ConvertOptions":
        return repr(sorted(value.__getstate__())) + repr(value.qual_options.keep_profile_spectra)
    return str(value)


def mix(before, after):
    """Objects made before (`before`) and after (`after`) a re-import are one
    kind: they compare and hash alike, each pickles into the other, and a
    condition of one analysis is the argument of the other's."""
    for x, y in zip(before.comparable(), after.comparable(), strict=True):
        assert x == y and y == x and hash(x) == hash(y), (x, y)
    assert [_value_text(v) for v in before.values()] == [_value_text(v) for v in after.values()]
    for source, target in ((before, after), (after, before)):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            copies = pickle.loads(pickle.dumps(source.values(), protocol))
            assert copies[:len(target.comparable())] == target.comparable()
            assert [_value_text(v) for v in copies] == [_value_text(v) for v in target.values()]
        for own, other in zip(source.conditions[:2], target.conditions[:2]):
            assert _points(source.derived.get_tic(other)) == _points(target.derived.get_tic(own))
            assert _points(source.derived.get_bpc(other, source.range)) == \
                _points(target.derived.get_bpc(own, target.range))
        option = type(target.option)(source.conditions[0], target.range)
        assert _points(source.derived.get_xic(option)) == _points(target.derived.get_xic(source.option))
        assert str(target.stored.get_tic(source.conditions[-1])) == str(source.stored.get_tic(target.conditions[-1]))
