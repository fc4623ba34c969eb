// DADAnalysis and DADSpectrum: the diode-array analysis of one qualitative
// function, its spectra over the function's wavelength axis, the chromatogram
// over a wavelength window and the max plot. The computations are the core's
// (vorn/analysis/dad.h); this file takes the snapshot of Python inputs they
// run on and builds the result objects once they are done.
#include "qual_dad.h"

#include "description.h"
#include "index.h"
#include "qual_analysis.h"
#include "reader_decode.h"
#include "support/pyconvert.h"
#include "support/support.h"
#include "support/trashcan.h"
#include "support/values.h"
#include "support/window.h"

#include "vorn/analysis/dad.h"
#include "vorn/decode/decoders.h"
#include "vorn/errors.h"
#include "vorn/reader/reader.h"
#include "vorn/records/records.h"

#include <optional>
#include <string>
#include <vector>

namespace vorn::py::qual {

namespace {

// The state behind a DADAnalysis: four Python references, visited and dropped by the
// analysis_slots below. spectrum_index_list stays an unset object until read_analysis stores the
// list that make_analysis reads at once, so every analysis handed out has it set.
struct DadAnalysisObject {
    nb::object function_index;       // FunctionIndex
    // Shown by the index property and in the str() text only; a DADSpectrum takes the index
    // argument of get_spectrum instead.
    nb::object index;                // as the factory received it
    // Taken from the FunctionIndexRecord when the analysis is made; get_chromatogram and
    // get_max_plot read spectra through the vorn::Reader behind it.
    nb::object reader;               // QelFileReader
    nb::object spectrum_index_list;  // list of SpectrumIndex; unset until read
};

// The state behind a DADSpectrum. spectrum_points is the cache of get_spectrum_points, and
// wavelength_arr decides the decoding: an axis list pairs stored intensities with it, while None
// reads the record's own points.
struct DadSpectrumObject {
    nb::object spectrum_index;   // SpectrumIndex
    nb::object index;            // as the factory received it
    nb::object wavelength_arr;   // the function's wavelength list, or None
    nb::object spectrum_points;  // list of SpectrumPoint once read; unset before
};

// --- garbage collection: both classes hold Python objects ------------------

PyType_Slot analysis_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<DadAnalysisObject, &DadAnalysisObject::function_index, &DadAnalysisObject::index,
                                               &DadAnalysisObject::reader, &DadAnalysisObject::spectrum_index_list>},
    {Py_tp_clear, (void *) clear_fields<DadAnalysisObject, &DadAnalysisObject::function_index, &DadAnalysisObject::index,
                                         &DadAnalysisObject::reader, &DadAnalysisObject::spectrum_index_list>},
    {0, nullptr},
};

// Both slot tables refuse __init__, so the classes are built only through make_analysis and
// make_spectrum, and both name every field for traversal and clearing, in declaration order.
PyType_Slot spectrum_slots[] = {
    {Py_tp_init, (void *) refused_init},
    {Py_tp_traverse, (void *) traverse_fields<DadSpectrumObject, &DadSpectrumObject::spectrum_index, &DadSpectrumObject::index,
                                               &DadSpectrumObject::wavelength_arr, &DadSpectrumObject::spectrum_points>},
    {Py_tp_clear, (void *) clear_fields<DadSpectrumObject, &DadSpectrumObject::spectrum_index, &DadSpectrumObject::index,
                                         &DadSpectrumObject::wavelength_arr, &DadSpectrumObject::spectrum_points>},
    {0, nullptr},
};

// --- what the operations read ---------------------------------------------
//
// The clear slots leave the cleared mark in every field: each read goes
// through or_none/held, or checks the analysis first (whole()), so that an
// object the collector cleared raises ReferenceError.

// The analysis, or ReferenceError once the collector cleared it.
const DadAnalysisObject &whole(const DadAnalysisObject &a) {
    // index is not tested here: the index property and the str() texts read it through or_none.
    if (is_cleared(a.function_index) || is_cleared(a.reader) || is_cleared(a.spectrum_index_list)) raise_cleared();
    return a;
}

// The function's qualitative description; a function without one fails as
// reading its __qual_description does.
nb::object qual_description_object(const DadAnalysisObject &a) {
    // The path goes from the FunctionIndex object to its record, then to the function description
    // object, then to the qualitative description. The attribute name given to record_behind is
    // the one reported when the object is not a FunctionIndexRecord.
    return qual_description_object(
        record_behind<FunctionIndexRecord>(whole(a).function_index, "_FunctionIndex__function_description")
            .function_description_object());
}

// The function's wavelength axis as the description shows it: the one list
// object of the description (made on first access), or None.
nb::object wavelength_list(const DadAnalysisObject &a) {
    const nb::object description = qual_description_object(a);
    // The bound description object; its fields map keeps the Python objects already made from the
    // record.
    RecordObject<vorn::QualDescription> &w = record_object<vorn::QualDescription>(description);
    // An owning copy, so the record stays alive while the list is built from it.
    const std::shared_ptr<vorn::QualDescription> d = w.record;
    // None tells the spectra and the chromatogram code to read each record's own points instead of
    // an axis.
    if (!d->wavelength_arr) return nb::none();
    // Cached under "wavelength_arr", so every call returns the same list. For example, two
    // get_spectrum calls give spectra whose wavelength_arr is one object.
    return field_object(w.fields, "wavelength_arr", [&] { return number_list(*d->wavelength_arr); });
}

// The list the analysis read, after whole() has checked for clearing.
nb::list spectrum_list(const DadAnalysisObject &a) {
    // An analysis whose list was never stored reports the private attribute as missing, as a plain
    // attribute read would.
    if (!whole(a).spectrum_index_list.is_valid()) no_attribute("DADAnalysis", "_DADAnalysis__spectrum_index_list");
    // Borrowed as a list without a type test: only read_analysis stores this field, and it always
    // stores an nb::list.
    return nb::borrow<nb::list>(a.spectrum_index_list);
}

// One item of the analysis's spectrum list: its record and description, or
// the AttributeError that reading the description from another object
// raises (ReferenceError for a SpectrumIndex the collector cleared). Runs no
// Python. The references point into objects the item holds.
struct SpectrumItem {
    // Points into the SpectrumIndex item; valid only while the caller holds that item, as the
    // tuple in timed_spectra does.
    SpectrumIndexRecord &record;
    const vorn::InternalSpectrumDescription &description;
};
// The fallback paths go through record_behind and spectrum_description, so an item of another type
// fails with the same error a description read on it gives.
SpectrumItem spectrum_item(PyObject *item) {
    // The records the analysis made are of the bound class itself: tested by
    // their type, without a look-up of the class for each of them.
    static PyTypeObject *const record_type = (PyTypeObject *) nb::type<SpectrumIndexRecord>().ptr();
    static PyTypeObject *const description_type =
        (PyTypeObject *) nb::type<RecordObject<vorn::InternalSpectrumDescription>>().ptr();
    // An exact type match that is also constructed takes the fast path. Subclasses and half-built
    // instances go through record_behind.
    SpectrumIndexRecord &rec = Py_TYPE(item) == record_type && nb::inst_ready(item)
                                   ? *nb::inst_ptr<SpectrumIndexRecord>(item)
                                   : record_behind<SpectrumIndexRecord>(item, "_SpectrumIndex__spectrum_description");
    // May be null when no description object was stored; the fallback then asks the record for its
    // description.
    PyObject *description = rec.description.ptr();
    const vorn::InternalSpectrumDescription &d =
        description && Py_TYPE(description) == description_type && nb::inst_ready(description)
            ? *nb::inst_ptr<RecordObject<vorn::InternalSpectrumDescription>>(description)->record
            : rec.spectrum_description();
    return {rec, d};
}

// The analysis's spectra that have a retention time, in order.
std::vector<vorn::analysis::TimedSpectrum> timed_spectra(const DadAnalysisObject &a) {
    // The tuple fixes the set of items and holds a reference to each, so the SpectrumItem
    // references stay valid for the whole loop.
    nb::object list = nb::steal(PySequence_Tuple(spectrum_list(a).ptr()));
    // PySequence_Tuple failed, so its Python exception is raised.
    if (!list.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PyTuple_GET_SIZE(list.ptr());
    std::vector<vorn::analysis::TimedSpectrum> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const SpectrumItem s = spectrum_item(PyTuple_GET_ITEM(list.ptr(), i));
        // Spectra without a retention time give no point. With five spectra where the second has
        // no time, four points come out, carrying description indexes 0, 2, 3 and 4.
        if (!s.description.retention_time) continue;
        // position is the record's place in the file, used to seek to it; index is the
        // description's own index, which becomes the point's index.
        out.push_back({s.record.position, *s.description.retention_time, s.description.index});
    }
    return out;
}

// The bounds of a wavelength window (support/window.h).
vorn::analysis::Window window_of(nb::handle range) {
    // An unreadable range raises here, as nb::python_error.
    const WindowBounds bounds = window_bounds(range);
    return {bounds.min, bounds.max};
}

nb::list chromatogram_points(const std::vector<vorn::analysis::TimedSpectrum> &spectra,
                             const std::vector<vorn::analysis::WindowValue> &values) {
    // values[i] is paired with spectra[i], so values must not be longer than spectra. The
    // description index is narrowed to int32 for the point.
    return make_list<SpectrumBasedChromatogramPoint>(values.size(), [&](std::size_t i) {
        return SpectrumBasedChromatogramPoint{static_cast<int32_t>(spectra[i].index), spectra[i].retention_time,
                                              values[i].intensity, values[i].base_x};
    });
}

// The points start unset and are decoded on the first get_spectrum_points or str().
nb::object make_spectrum(nb::handle spectrum_index, nb::handle index, nb::handle wavelength_arr) {
    return make_instance(
        DadSpectrumObject{nb::borrow(spectrum_index), nb::borrow(index), nb::borrow(wavelength_arr), nb::object()});
}

nb::object get_spectrum(const DadAnalysisObject &a, nb::handle index) {
    nb::list list = spectrum_list(a);
    // Raises GeneralError, which Python sees as Exception "Index out of range", unless 0 <= index
    // < len(list). The length is given through the lambda.
    const std::size_t i = checked_index<vorn::GeneralError>(index, [&] { return nb::len(list); });
    // The unchecked list access relies on the check just made; the borrow keeps the item alive
    // once it is out of the list.
    nb::object spectrum_index = nb::borrow(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)));
    // A SpectrumIndex the collector cleared is not handed out again.
    if (nb::isinstance<SpectrumIndexRecord>(spectrum_index) && nb::inst_ready(spectrum_index) &&
        index_cleared(nb::cast<SpectrumIndexRecord &>(spectrum_index)))
        raise_cleared();
    // The shared axis list or None; every spectrum from one analysis gets the same object.
    nb::object axis = wavelength_list(a);
    return make_spectrum(spectrum_index, index, axis);
}

// DADAnalysis.__read: the spectrum index block at the function's position.
void read_analysis(DadAnalysisObject &a) {
    // A strong reference, because read_spectrum_index_list runs Python that could clear
    // a.function_index while the record is in use.
    const nb::object function_index = held(a.function_index);  // held: making the list runs Python
    // The attribute name is only used for the error when the object is not a FunctionIndexRecord.
    FunctionIndexRecord &rec = record_behind<FunctionIndexRecord>(function_index, "_FunctionIndex__position");
    // Builds the list of SpectrumIndex objects from the block at rec's position.
    nb::list list = read_spectrum_index_list(rec);
    // Not stored into an analysis the collector cleared meanwhile.
    whole(a);
    // Replaces any earlier list, so calling __read again rereads the block.
    a.spectrum_index_list = std::move(list);
}

nb::object make_analysis(nb::handle function_index, nb::handle index) {
    // The reader is taken from the FunctionIndexRecord before the analysis exists. An object of
    // another type fails here, before anything is made.
    FunctionIndexRecord &rec = record_behind<FunctionIndexRecord>(function_index, "_FunctionIndex__reader");
    nb::object obj = make_instance(
        DadAnalysisObject{nb::borrow(function_index), nb::borrow(index), rec.reader, nb::object()});
    // Read at once, so the analysis never leaves this factory without its list. On a read error
    // the new object is dropped and the error propagates.
    read_analysis(nb::cast<DadAnalysisObject &>(obj));
    // The list is already stored here, so get_spectra_count works at once.
    return obj;
}

// The texts are made as Python strings: an index whose str() has no UTF-8
// form is written as str() gives it.
nb::str analysis_text(const DadAnalysisObject &a) {
    // For index 2 and ten spectra the text is "[2] 10 spectra"; an index of None gives "[None]
    // ...".
    const nb::object index = str_of(or_none(whole(a).index));  // a caller's __str__ may run
    const Py_ssize_t spectra = static_cast<Py_ssize_t>(nb::len(spectrum_list(a)));
    // %U takes the str object as it is, so no UTF-8 round trip happens; %zd takes the Py_ssize_t
    // count.
    PyObject *text = PyUnicode_FromFormat("[%U] %zd spectra", index.ptr(), spectra);
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// DADSpectrum.get_spectrum_points: decoded on the first call, then the same
// list. The axis is copied and converted before the reader moves.
nb::object spectrum_points(DadSpectrumObject &s) {
    // or_none turns the unset field into None, so only the first successful call goes on to read
    // the file.
    if (nb::object points = or_none(s.spectrum_points); !points.is_none()) return points;
    // Held: converting the axis may run Python.
    const nb::object spectrum_index = held(s.spectrum_index);
    const nb::object axis_list = or_none(s.wavelength_arr);
    // The error names the private reader attribute when the object is not a SpectrumIndexRecord.
    SpectrumIndexRecord &rec = record_behind<SpectrumIndexRecord>(spectrum_index, "_SpectrumIndex__reader");
    const bool has_axis = !axis_list.is_none();
    std::vector<double> axis;
    // Converted before the seek, so Python run by the conversion cannot move the shared reader
    // between the seek and the decode.
    if (has_axis) axis = wavelength_axis(axis_list);
    vorn::Reader &reader = rec.cpp_reader();
    decode::Points points;
    // The label "Spectrum" names the record in the reader's errors.
    reader.seek_record(rec.position, "Spectrum");
    // Gives one point per axis wavelength; the other branch takes the points stored in the record.
    if (has_axis)
        decode::read_dad_spectrum(reader, axis, points);
    else
        decode::read_spectrum(reader, points);
    // A decode error leaves the cache unset, so a later call reads again.
    nb::list list = make_spectrum_points(points.x.data(), points.y.data(), points.size());
    // Not stored into a spectrum the collector cleared meanwhile.
    if (is_cleared(s.spectrum_points)) raise_cleared();
    // Cached, so later calls return this same list object.
    s.spectrum_points = list;
    return list;
}

nb::str spectrum_text(DadSpectrumObject &s) {
    // Reads the points first, so on a closed file str() raises as get_spectrum_points does.
    nb::object points = spectrum_points(s);
    const nb::object index = str_of(or_none(s.index));  // a caller's __str__ may run
    // For index 3 and 120 points the text is "[3] 120 points".
    PyObject *text = PyUnicode_FromFormat("[%U] %zd points", index.ptr(), PyList_Size(points.ptr()));
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

}  // namespace

// Imported first, so the classes of these modules that this file uses are in place before any
// binding below runs.
void bind_dad(nb::module_ &m) {
    import_module("vorn_data_access.common");
    import_module("vorn_data_access._internal._description");
    import_module("vorn_data_access._internal._index");
    import_module("vorn_data_access._internal._reader");

    // -------------------------------------------------------------- DADAnalysis
    nb::class_<DadAnalysisObject>(
        m, "DADAnalysis", nb::type_slots(analysis_slots),
        "The diode-array (DAD) analysis of one function of a measurement: its spectra over the\n"
        "detector's wavelengths, the chromatogram over a wavelength window, and the max plot.\n\n"
        "Made by Measurement.get_dad_analysis, which reads the descriptions of all the function's\n"
        "spectra at once; calling DADAnalysis() raises Exception. Spectra are counted from 0 in\n"
        "stored order. Retention times are in minutes and wavelengths in nm; intensities are as the\n"
        "file stores them. get_chromatogram and get_max_plot read every spectrum that has a\n"
        "retention time from the file on each call. str() is \"[index] <n> spectra\". It cannot be\n"
        "pickled or copied (TypeError).\n\n"
        "Keep the VornFile it came from (or its with block) alive while reading spectra: once that\n"
        "VornFile is closed or released, only what its reader still holds reads (see VornFile.close),\n"
        "and get_chromatogram, get_max_plot and the spectra's point reads raise ValueError\n"
        "\"read of closed file: the VornFile it was read from was closed or released\" where they need\n"
        "the file.")
        .def_static("_DADAnalysis__create_instance", &make_analysis, nb::arg("function_index").none(),
                    nb::arg("index").none())
        .def("_DADAnalysis__read", &read_analysis)
        .def_prop_ro("_DADAnalysis__function_index",
                     [](const DadAnalysisObject &a) { return or_none(a.function_index); })
        .def_prop_ro("_DADAnalysis__index", [](const DadAnalysisObject &a) { return or_none(a.index); })
        .def_prop_ro("_DADAnalysis__reader", [](const DadAnalysisObject &a) { return or_none(a.reader); })
        .def_prop_ro("_DADAnalysis__spectrum_index_list",
                     [](const DadAnalysisObject &a) -> nb::object { return spectrum_list(a); })
        .def("__str__", &analysis_text)
        .def("__repr__", &analysis_text)
        .def_prop_ro("index", [](const DadAnalysisObject &a) { return or_none(a.index); },
                     "The analysis's index among the measurement's diode-array analyses, as passed to\n"
                     "Measurement.get_dad_analysis.")
        .def_prop_ro("supplemental_properties",
                     [](const DadAnalysisObject &a) {
                         // Goes through the same path as wavelength_list, so the dict comes from
                         // the description shared by the function's analyses.
                         const nb::object description = qual_description_object(a);
                         return supplemental_dict(record_object<vorn::QualDescription>(description));
                     },
                     "The function's further properties as stored, a dict from str to str (empty when there\n"
                     "are none); the description's own dict, shared by every analysis that the same\n"
                     "Measurement object makes for the function.")
        .def("get_spectra_count", [](const DadAnalysisObject &a) { return nb::len(spectrum_list(a)); },
             nb::sig("def get_spectra_count(self) -> int"), "The number of spectra in the analysis.")
        .def("get_spectrum", &get_spectrum, nb::arg("index").none(),
             nb::sig("def get_spectrum(self, index: int) -> DADSpectrum"),
             "A new DADSpectrum for the index-th spectrum, counted from 0 (negative indexes do not count\n"
             "from the end); its points are read from the file when first asked for.\n\n"
             "Raises Exception \"Index out of range\" unless 0 <= index < get_spectra_count(), and\n"
             "TypeError for an index that is not an integer.")
        .def(
            "get_chromatogram",
            [](const DadAnalysisObject &a, nb::handle extract_wavelength_range) {
                // The spectra are collected before the window is read; that order is what lets a
                // bad range be reported late.
                std::vector<vorn::analysis::TimedSpectrum> spectra = timed_spectra(whole(a));
                // With no timed spectrum the range is never read, so even an unreadable range
                // gives an empty list.
                if (spectra.empty()) return new_list();
                nb::object axis_list = wavelength_list(a);
                std::vector<double> axis;
                if (!axis_list.is_none()) axis = wavelength_axis(axis_list);
                // The window is read once the first timed spectrum has been
                // read; a window that cannot be read is reported then.
                std::optional<vorn::analysis::Window> window;
                // Holds the range's conversion error until the core shows it needed the window.
                std::optional<nb::python_error> window_error;
                try {
                    window = window_of(extract_wavelength_range);
                } catch (nb::python_error &e) {
                    window_error.emplace(std::move(e));
                }
                // The reader is named QelFileReader in the error when a.reader is not a
                // vorn::Reader.
                vorn::Reader &reader = instance_of<vorn::Reader>(a.reader, "QelFileReader");
                std::vector<vorn::analysis::WindowValue> values;
                // A null axis makes the core read each record's own points; a null window marks a
                // range that could not be read.
                const bool done = vorn::analysis::dad_chromatogram(reader, spectra, axis_list.is_none() ? nullptr : &axis,
                                                                   window ? &*window : nullptr, values);
                // false is taken to mean the window was needed and missing: the saved conversion
                // error is restored and raised. Errors from reading spectra come out of
                // dad_chromatogram itself, so they can come before the range's error.
                if (!done) {
                    window_error->restore();
                    throw nb::python_error();
                }
                return chromatogram_points(spectra, values);
            },
            nb::arg("extract_wavelength_range").none(),
            nb::sig("def get_chromatogram(self, extract_wavelength_range: ValueRange) "
                    "-> list[SpectrumBasedChromatogramPoint]"),
            "The chromatogram over a wavelength window (a ValueRange, nm): a new list of\n"
            "SpectrumBasedChromatogramPoint (module common), one per spectrum that has a retention\n"
            "time, in spectrum order.\n\n"
            "A point's intensity is the spectrum's mean over the part of the window that the spectrum\n"
            "covers (the area under straight lines between its points, divided by the covered width; a\n"
            "window of zero width gives the interpolated value). Its base_x_value is the wavelength\n"
            "where those lines are highest in the window, a point's or a window end's, the shortest of\n"
            "equally high ones; a window between two neighbouring points gives its higher end (its\n"
            "middle when both ends are equally high). A spectrum with no points, or that does not reach\n"
            "the window, gives intensity 0.0 and base_x_value -1.0.\n\n"
            "Reads those spectra from the file on every call; raises VornException when one cannot be\n"
            "read.")
        .def(
            "get_max_plot",
            // The tolerance converted as a double argument, a caller's
            // __float__ guarded (Number, support/values.h).
            [](const DadAnalysisObject &a, nb::handle extract_wavelength_range, Number<double> wavelength_tolerance) {
                // Checked first, because the window below is read before any field.
                whole(a);
                // Read before the spectra, unlike get_chromatogram, so a bad range raises even
                // when no spectrum has a retention time.
                const vorn::analysis::Window window = window_of(extract_wavelength_range);
                std::vector<vorn::analysis::TimedSpectrum> spectra = timed_spectra(a);
                if (spectra.empty()) return new_list();
                nb::object axis_list = wavelength_list(a);
                std::vector<double> axis;
                if (!axis_list.is_none()) axis = wavelength_axis(axis_list);
                vorn::Reader &reader = instance_of<vorn::Reader>(a.reader, "QelFileReader");
                std::vector<vorn::analysis::WindowValue> values;
                // Each value is paired with its spectrum by chromatogram_points.
                vorn::analysis::dad_max_plot(reader, spectra, axis_list.is_none() ? nullptr : &axis, window,
                                             wavelength_tolerance, values);
                return chromatogram_points(spectra, values);
            },
            nb::arg("extract_wavelength_range").none(), nb::arg("wavelength_tolerance"),
            nb::sig("def get_max_plot(self, extract_wavelength_range: ValueRange, wavelength_tolerance: float) "
                    "-> list[SpectrumBasedChromatogramPoint]"),
            "The max plot: a new list of SpectrumBasedChromatogramPoint (module common), one per\n"
            "spectrum that has a retention time, in spectrum order.\n\n"
            "A point's base_x_value is the wavelength (nm) of the spectrum's highest intensity inside\n"
            "extract_wavelength_range (the shortest of equally high ones), and its intensity the mean\n"
            "of the spectrum's points within wavelength_tolerance (nm) of that wavelength, points beyond\n"
            "the window's edges included; all bounds are included. A spectrum with no point in the\n"
            "window gives intensity 0.0 and base_x_value -1.0; a negative wavelength_tolerance gives\n"
            "intensity 0.0.\n\n"
            "Reads those spectra from the file on every call. Raises TypeError when\n"
            "wavelength_tolerance is not a number, VornException when a spectrum cannot be read.")
        .def(
            "find_nearest_spectrum",
            [](const DadAnalysisObject &a, nb::handle retention_time) {
                // The list is walked where it is while no Python runs.
                // Converting the argument may run code that changes the list
                // itself: when it can, the spectra from there on are those
                // the list held before the conversion, in a copy taken then.
                const nb::list list = spectrum_list(a);
                // Stays unset until a conversion that runs Python is about to happen.
                nb::object copy;
                // The live list at first; PySequence_Fast macros work on both it and the tuple
                // copy.
                PyObject *spectra = list.ptr();
                // Holds the retention_time argument; it is converted only when offer first
                // compares a time.
                NearestSpectrum search(retention_time);
                // The size is read again on each pass from whichever sequence spectra points to.
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(spectra); ++i) {
                    const std::optional<double> time =
                        spectrum_item(PySequence_Fast_GET_ITEM(spectra, i)).description.retention_time;
                    // The copy is taken before offer converts the argument, so the items from
                    // position i on are the ones the list held just before.
                    if (time && search.conversion_runs_python()) {
                        // Indexes stay the same in the tuple, so i keeps counting positions of the
                        // list as it was.
                        copy = nb::steal(PyList_AsTuple(list.ptr()));
                        if (!copy.is_valid()) throw nb::python_error();
                        spectra = copy.ptr();
                    }
                    // Items without a time are offered too, with an empty time, and positions keep
                    // their list numbering.
                    search.offer(static_cast<std::size_t>(i), time);
                }
                // get_spectrum checks the position against the list again, so a list that the
                // conversion shrank gives "Index out of range" instead of a read past its end.
                return get_spectrum(a, nb::int_(search.position()));
            },
            nb::arg("retention_time").none(),
            nb::sig("def find_nearest_spectrum(self, retention_time: float) -> DADSpectrum"),
            NEAREST_SPECTRUM_DOC("DADSpectrum"));
    // Applied once the class exists, since it acts on the bound type.
    free_through_trashcan<DadAnalysisObject>();

    // -------------------------------------------------------------- DADSpectrum
    nb::class_<DadSpectrumObject>(
        m, "DADSpectrum", nb::type_slots(spectrum_slots),
        "One spectrum of a DADAnalysis: intensities over the function's wavelength axis, read from\n"
        "the file when first asked for, and the spectrum's retention time and properties.\n\n"
        "Made by DADAnalysis.get_spectrum and find_nearest_spectrum, a new object on every call;\n"
        "calling DADSpectrum() raises Exception. str() is \"[index] <n> points\" and reads the\n"
        "points. It cannot be pickled or copied (TypeError).\n\n"
        "Keep the VornFile it came from (or its with block) alive while reading points: once that\n"
        "VornFile is closed or released, only what its reader still holds reads (see VornFile.close),\n"
        "and get_spectrum_points (until it has read once) and str() raise ValueError\n"
        "\"read of closed file: the VornFile it was read from was closed or released\" where they need\n"
        "the file.")
        .def_static("_DADSpectrum__create_instance", &make_spectrum, nb::arg("spectrum_index").none(),
                    nb::arg("index").none(), nb::arg("wavelength_arr").none())
        .def_prop_ro("_DADSpectrum__spectrum_index",
                     [](const DadSpectrumObject &s) { return or_none(s.spectrum_index); })
        .def_prop_ro("_DADSpectrum__index", [](const DadSpectrumObject &s) { return or_none(s.index); })
        .def_prop_ro("_DADSpectrum__wavelength_arr",
                     [](const DadSpectrumObject &s) { return or_none(s.wavelength_arr); })
        .def_prop_ro("_DADSpectrum__spectrum_points",
                     [](const DadSpectrumObject &s) { return or_none(s.spectrum_points); })
        .def("__str__", &spectrum_text)
        .def("__repr__", &spectrum_text)
        .def_prop_ro("index", [](const DadSpectrumObject &s) { return or_none(s.index); },
                     "The spectrum's position in its analysis, as passed to DADAnalysis.get_spectrum or\n"
                     "found by find_nearest_spectrum.")
        .def_prop_ro("retention_time",
                     [](const DadSpectrumObject &s) {
                         // Comes from the SpectrumIndex's description, so it needs neither the
                         // points nor the file.
                         return float_or_none(
                             record_behind<SpectrumIndexRecord>(s.spectrum_index, "_SpectrumIndex__spectrum_description")
                                 .spectrum_description()
                                 .retention_time);
                     },
                     "The retention time in minutes (float), or None when the file stores none.")
        .def_prop_ro("supplemental_properties",
                     [](const DadSpectrumObject &s) {
                         // Returns the description's own dict, not a copy; the DADSpectrum objects
                         // made for one spectrum of an analysis share it.
                         return supplemental_dict(
                             record_behind<SpectrumIndexRecord>(s.spectrum_index, "_SpectrumIndex__spectrum_description")
                                 .spectrum_description_object());
                     },
                     "The spectrum's further properties as stored, a dict from str to str (empty when there\n"
                     "are none); the description's own dict, shared by every DADSpectrum of this spectrum\n"
                     "from the same analysis.")
        .def("get_spectrum_points", &spectrum_points, nb::sig("def get_spectrum_points(self) -> list[SpectrumPoint]"),
             "The spectrum's points, a list of SpectrumPoint (module common): x is the wavelength in nm,\n"
             "intensity as stored. One point per wavelength of the function's axis, in axis order (0.0\n"
             "for wavelengths past the stored intensities); where the function stores no axis, the\n"
             "points stored in the record. Read from the file on the first call; later calls return\n"
             "the same list object.\n\n"
             "Raises VornException when the spectrum's content cannot be read (a later call reads\n"
             "again).");
    // The same step as for DADAnalysis, on the spectrum type.
    free_through_trashcan<DadSpectrumObject>();
}

// The entry point for callers outside this file, such as the Measurement binding; it is the same
// factory as _DADAnalysis__create_instance.
nb::object make_dad_analysis(nb::handle function_index, nb::handle index) {
    return make_analysis(function_index, index);
}

}  // namespace vorn::py::qual
