"""Description records: property lists of the measurement, function,
qualitative, quantitative and spectrum descriptions and of the acquisition
conditions with their vendor-specific and triple-quadrupole sub-records.

Each writer takes the record's fields as keyword arguments of plain Python
values (``None`` leaves a property out) and writes them in the order given.
``before`` and ``after`` add raw properties, ``(property id, encoded value)``
pairs, in front of or behind the named ones: unknown ids to be skipped,
repeated ids, values of the wrong type.

Value kinds: texts are ``str``; doubles, singles and integers are numbers;
enumeration values are members or ints; ranges are ``(first, second)`` pairs
stored in that order; date-times are ``datetime`` objects or whole tick words
(see ``values.tick_word``); supplemental texts are ``str`` (stored as given)
or a dict / list of pairs (joined with the separators); nested records and
record lists are the ``bytes`` of records made here.
"""

from . import values as v

# Symbols of the records.
BEGIN_OF_MEASUREMENT_DESCRIPTION = 22
END_OF_MEASUREMENT_DESCRIPTION = 23
BEGIN_OF_FUNCTION_DESCRIPTION = 28
END_OF_FUNCTION_DESCRIPTION = 29
BEGIN_OF_SPECTRUM_DESCRIPTION = 30
END_OF_SPECTRUM_DESCRIPTION = 31
BEGIN_OF_ACQUISITION_CONDITION = 34
END_OF_ACQUISITION_CONDITION = 35
BEGIN_OF_ADDITIONAL_CONDITION = 36
END_OF_ADDITIONAL_CONDITION = 37

# Separators of the supplemental-properties text.
RECORD_SEPARATOR = "\u241e"
UNIT_SEPARATOR = "\u241f"

SUPPLEMENTAL_ID = 55


def supplemental_text(entries):
    """The stored text of key/value pairs (a dict or a list of pairs); a
    ``str`` is returned unchanged."""
    if isinstance(entries, str):
        return entries
    pairs = entries.items() if isinstance(entries, dict) else entries
    return RECORD_SEPARATOR.join(k + UNIT_SEPARATOR + val for k, val in pairs)


# --- value encoders -----------------------------------------------------------


def _enum(value):
    return v.tiny(int(getattr(value, "value", value)))


def _range(pair):
    first, second = pair
    return v.double(first) + v.double(second)


def _datetime(value):
    if isinstance(value, int):
        return b"\xd3" + value.to_bytes(8, "little")
    return v.datetime_value(value)


def _supplemental(entries):
    return v.string(supplemental_text(entries))


def _record(raw):
    return bytes(raw)


def record_list(records, count=None):
    """A stored list of records: int32 count, then the records."""
    records = list(records)
    return v.int32(len(records) if count is None else count) + b"".join(records)


def _records(value):
    if isinstance(value, tuple):  # (count, records) stores an explicit count
        count, records = value
        return record_list(records, count)
    return record_list(value)


def _property_list(table, fields, before=(), after=()):
    out = bytearray()
    for pid, raw in before:
        out += v.tiny(pid) + raw
    for name, value in fields.items():
        if name not in table:
            raise TypeError("unknown field " + name)
        if value is None:
            continue
        pid, encode = table[name]
        out += v.tiny(pid) + encode(value)
    for pid, raw in after:
        out += v.tiny(pid) + raw
    return bytes(out)


# --- property tables: field name -> (property id, encoder) ----------------------

MEASUREMENT = {
    "sample_name": (1, v.string),
    "sample_id": (2, v.string),
    "acquisition_method_file_name": (3, v.string),
    "dilution_factor": (4, v.double),
    "injection_volume": (5, v.double),
    "original_file_path": (6, v.string),
    "instrument_product_name": (7, v.string),
    "measurement_user_name": (8, v.string),
    "plate_code": (9, v.string),
    "well_code": (10, v.string),
    "measurement_date_time": (11, _datetime),
    "instrument_manufacturer": (12, _enum),
    "source_file_definition": (13, v.string),
    "supplemental_properties": (SUPPLEMENTAL_ID, _supplemental),
}

QUAL = {
    "wavelength_arr": (1, v.single_array),
    "detector_type": (2, _enum),
    "unique_acquisition_core_condition_list": (3, _records),
    "unique_acquisition_condition_list": (4, _records),
    "supplemental_properties": (SUPPLEMENTAL_ID, _supplemental),
}

QUAN = {
    "collision_energy": (1, v.double),
    "compound_name": (2, v.string),
    "q1": (3, v.double),
    "q3": (4, v.double),
    "estimated_retention_time": (5, v.double),
    "extract_value": (6, v.double),
    "extract_tolerance": (7, v.double),
    "quan_analysis_type": (8, _enum),
    "compound_type": (9, _enum),
    "detector_type": (10, _enum),
    "polarity_type": (11, _enum),
    "concentration": (12, v.double),
    "is_quan_transition": (13, v.boolean),
    "supplemental_properties": (SUPPLEMENTAL_ID, _supplemental),
}

SPECTRUM = {
    "cone_voltage": (1, v.double),
    "precursor_index": (2, v.int32),
    "ms_level": (3, v.uint16),
    "retention_time": (4, v.double),
    "collision_energy": (5, v.double),
    "precursor_value": (6, v.double),
    "product_indices": (7, v.int32_array),
    "polarity": (8, _enum),
    "spectrum_type": (9, _enum),
    "precursor_range": (10, _range),
    "mass_range": (11, _range),
    "is_profile_spectrum_measured": (12, v.boolean),
    "acquisition_condition_index": (13, v.int32),
    "supplemental_properties": (SUPPLEMENTAL_ID, _supplemental),
}

CONDITION = {
    "internal_acquisition_core_condition_index": (1, v.int32),
    "precursor_value": (2, v.double),
    "precursor_range": (3, _range),
    "product_indices": (4, v.int32_array),
}

CORE_CONDITION = {
    "ms_level": (1, v.uint16),
    "collision_energy": (2, v.double),
    "polarity": (3, _enum),
    "mass_range": (4, _range),
    "original_measured_spectrum_type": (5, _enum),
    "vendor_specific_additional_condition": (6, _record),
    "triple_q_scan_condition": (7, _record),
}

VENDOR_CONDITION = {
    "type": (1, _enum),
    "original_id": (2, v.int32),
    "cone_voltage": (3, v.double),
    "scan_info_string": (4, v.string),
}

TRIPLE_Q_CONDITION = {
    "type": (1, _enum),
    "target_mz": (2, v.double),
    "q1_range": (3, _range),
    "q3_range": (4, _range),
}


# --- records --------------------------------------------------------------------


def measurement_description(hash_text="", *, before=(), after=(), **fields):
    """Opening symbol, the hash text, the properties, closing symbol."""
    return (v.symbol(BEGIN_OF_MEASUREMENT_DESCRIPTION) + v.string(hash_text)
            + _property_list(MEASUREMENT, fields, before, after)
            + v.symbol(END_OF_MEASUREMENT_DESCRIPTION))


def qual_description(*, before=(), after=(), **fields):
    """The qualitative description's property list (it has no symbols)."""
    return _property_list(QUAL, fields, before, after)


def quan_description(*, leading_flag=None, before=(), after=(), **fields):
    """The quantitative description's property list; ``leading_flag`` (a bool)
    writes the flag that files of format 3.0 to 3.5 store in front of it."""
    lead = b"" if leading_flag is None else v.boolean(leading_flag)
    return lead + _property_list(QUAN, fields, before, after)


def function_description(is_qual, body=b""):
    """Opening symbol, the qualitative flag, the nested description's bytes
    (from qual_description or quan_description), closing symbol."""
    return (v.symbol(BEGIN_OF_FUNCTION_DESCRIPTION) + v.boolean(is_qual) + body
            + v.symbol(END_OF_FUNCTION_DESCRIPTION))


def spectrum_description(*, tail=None, tail_width="double", before=(), after=(), **fields):
    """Opening symbol, properties, the tail flag and, when ``tail`` is
    ``(total ion current, base peak m/z, base peak intensity)``, those three
    numbers as doubles (format 3.3 on) or singles (``tail_width="single"``),
    closing symbol."""
    out = v.symbol(BEGIN_OF_SPECTRUM_DESCRIPTION) + _property_list(SPECTRUM, fields, before, after)
    if tail is None:
        out += v.boolean(False)
    else:
        number = v.double if tail_width == "double" else v.single
        out += v.boolean(True) + b"".join(number(x) for x in tail)
    return out + v.symbol(END_OF_SPECTRUM_DESCRIPTION)


def acquisition_condition(*, before=(), after=(), **fields):
    return (v.symbol(BEGIN_OF_ACQUISITION_CONDITION) + _property_list(CONDITION, fields, before, after)
            + v.symbol(END_OF_ACQUISITION_CONDITION))


def acquisition_core_condition(*, before=(), after=(), **fields):
    return (v.symbol(BEGIN_OF_ACQUISITION_CONDITION) + _property_list(CORE_CONDITION, fields, before, after)
            + v.symbol(END_OF_ACQUISITION_CONDITION))


def vendor_condition(*, before=(), after=(), **fields):
    return (v.symbol(BEGIN_OF_ADDITIONAL_CONDITION) + _property_list(VENDOR_CONDITION, fields, before, after)
            + v.symbol(END_OF_ADDITIONAL_CONDITION))


def triple_q_condition(*, before=(), after=(), **fields):
    return (v.symbol(BEGIN_OF_ADDITIONAL_CONDITION) + _property_list(TRIPLE_Q_CONDITION, fields, before, after)
            + v.symbol(END_OF_ADDITIONAL_CONDITION))
