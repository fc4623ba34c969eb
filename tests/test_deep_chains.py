"""Deep chains: a million objects of one of our classes, each holding the one
before (as a field a caller sets, or as the index a factory stores), must
free without exhausting the C stack, as chains of the interpreter's own
containers do. Each case runs in a child interpreter, so a crash fails the
test instead of the run. The same child checks that a short chain still
frees what it holds, and that a reference cycle through the class is still
collected."""

import os
import subprocess
import sys
import textwrap

import pytest

# Deep enough to overflow the 8 MiB stack many times over, and the 64 MiB
# stack of the sanitizer run too.
DEPTH = 1_000_000

CHILD = """
    import gc, os, sys, tempfile
    case, depth = sys.argv[1], int(sys.argv[2])

    def filter_option(prev):
        from vorn_data_access.qual import ChromatogramFilterOption
        return ChromatogramFilterOption(prev, None, None)

    def filter_option_set(prev):
        from vorn_data_access.qual import ChromatogramFilterOption
        option = ChromatogramFilterOption(None, None, None)
        option.acquisition_condition = prev
        return option

    def convert_options(prev):
        from vorn_data_access.converter import ConvertOptions
        options = ConvertOptions()
        options.qual_options = prev
        return options

    # Classes made in Python free through their own deallocation first.
    from vorn_data_access.converter import ConvertOptions
    from vorn_data_access.qual import ChromatogramFilterOption
    class MyOptions(ConvertOptions): pass
    class MyFilterOption(ChromatogramFilterOption): pass

    def subclass_options(prev):
        options = MyOptions()
        options.qual_options = prev
        return options

    def subclass_filter_option(prev):
        return MyFilterOption(prev, None, None)

    def qual_options(prev):
        from vorn_data_access.converter import QualOptions
        options = QualOptions()
        options.keep_profile_spectra = prev
        return options

    def spectrum(prev):
        from vorn_data_access.qual import Spectrum
        return Spectrum._Spectrum__create_instance(None, prev)

    def dad_spectrum(prev):
        from vorn_data_access.qual import DADSpectrum
        return DADSpectrum._DADSpectrum__create_instance(None, prev, None)

    def xic_info(prev):
        from vorn_data_access._internal._reader import XicInfo
        return XicInfo._XicInfo__create_instance(prev)

    def spectrum_description(prev):
        from vorn_data_access._internal._description import InternalSpectrumDescription
        d = InternalSpectrumDescription._InternalSpectrumDescription__create_instance(0)
        d._InternalSpectrumDescription__acquisition_condition = prev
        return d

    def bit_converter(prev):
        from vorn_data_access._internal._reader import IntegerBitConverter
        return IntegerBitConverter(prev)

    def spectrum_description_index(prev):
        from vorn_data_access._internal._description import InternalSpectrumDescription
        return InternalSpectrumDescription._InternalSpectrumDescription__create_instance(prev)

    # The record classes hold a caller's objects in their dictionaries and in
    # the lists made of their fields.
    def record_dictionary(name):
        def make(prev):
            from vorn_data_access._internal import _description
            cls = getattr(_description, name)
            d = getattr(cls, f"_{name}__create_instance")(*([0] if name == "InternalSpectrumDescription" else []))
            getattr(d, f"_{name}__supplemental_properties")["prev"] = prev
            return d
        return make

    measurement_description = record_dictionary("MeasurementDescription")
    qual_description = record_dictionary("QualDescription")
    quan_description = record_dictionary("QuanDescription")
    spectrum_description_dictionary = record_dictionary("InternalSpectrumDescription")

    condition_reader = []

    def condition_product_indices(prev):
        from vorn_data_access._internal._description import InternalAcquisitionCondition
        from vorn_data_access._internal._reader import QelFileReader
        if not condition_reader:
            from vornwriter import records as R
            path = os.path.join(tempfile.mkdtemp(), "condition")
            with open(path, "wb") as f:
                f.write(R.acquisition_condition(product_indices=[1]))
            condition_reader.append(QelFileReader._QelFileReader__create_instance(path))
        condition_reader[0]._QelFileReader__set_buffer(0)
        c = InternalAcquisitionCondition._InternalAcquisitionCondition__create_instance(condition_reader[0])
        c._InternalAcquisitionCondition__product_indices.append(prev)
        return c

    reader = []

    def jump_table(prev):
        if not reader:
            from vornwriter import files as F
            from vorn_data_access._internal._reader import QelFileReader
            path = os.path.join(tempfile.mkdtemp(), "empty.vorn")
            F.VornFile().write(path)
            reader.append(QelFileReader._QelFileReader__create_instance(path))
        from vorn_data_access._internal._index import JumpTable
        reader[0]._QelFileReader__set_buffer(0)
        table = JumpTable._JumpTable__create_instance(reader[0])
        table.conversion_options = prev
        return table

    measurement_index = []

    def measurement(prev):
        if not measurement_index:
            from vornwriter import files as F
            from vornwriter import records as R
            from vorn_data_access.access import VornFile
            path = os.path.join(tempfile.mkdtemp(), "one.vorn")
            F.VornFile(measurements=[F.Measurement(R.measurement_description("a"))]).write(path)
            with VornFile(path) as vf:
                measurement_index.append(vf._VornFile__jump_table._JumpTable__measurement_index_list[0])
        from vorn_data_access.access import Measurement
        return Measurement._Measurement__create_instance(measurement_index[0], prev)

    make = globals()[case]
    make(0)  # imports and fixtures made before counting

    freed = 0

    class Tail:
        def __del__(self):
            global freed
            freed += 1

    def chain(n):
        x = Tail()
        for _ in range(n):
            x = make(x)
        return x

    gc.disable()
    # A short chain and a deep one free through reference counting alone,
    # down to the caller object at the far end.
    x = chain(3)
    del x
    assert freed == 1, freed
    x = chain(depth)
    del x
    assert freed == 2, freed
    # A cycle through the class is collected.
    cycle = [Tail()]
    x = make(cycle)
    cycle.append(x)
    del x, cycle
    gc.collect()
    assert freed == 3, freed
    print("ok")
"""

CASES = ["filter_option", "filter_option_set", "subclass_filter_option", "convert_options", "subclass_options",
         "qual_options", "spectrum", "dad_spectrum", "xic_info", "spectrum_description", "measurement",
         "bit_converter", "spectrum_description_index", "jump_table", "measurement_description",
         "qual_description", "quan_description", "spectrum_description_dictionary", "condition_product_indices"]


@pytest.mark.parametrize("case", CASES)
def test_deep_chain_frees(case):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), case, str(DEPTH)],
                            capture_output=True, text=True, timeout=600,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stdout + result.stderr
