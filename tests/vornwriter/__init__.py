"""Fixture writer: emits the structures of the Vorn data format byte by byte.

Each module covers one layer and builds on the ones below it:
``values`` (tagged values, symbols, strings, arrays, date-time tick words,
byte planes, Zstandard blocks); the record, header/index and encoding layers
live in modules of their own. Every function returns ``bytes`` so that results
compose by concatenation.
"""
