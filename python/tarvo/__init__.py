"""tarvo: read and write the datarefs of a running X-Plane, and use its
services, through the simulator's remote-access plugin.

A thin layer over libtarvo-0's flat C interface, with ctypes::

    import tarvo

    with tarvo.connect() as xp:                      # or tarvo.connect_tcp("192.168.1.20")
        lat = xp.get_double("sim/flightmodel/position/latitude")
        xp.set_float("sim/cockpit/autopilot/altitude", 12000.0)

The library is looked for in this order: the one the package carries in
its own folder (the wheels do), which nothing overrides; the file (or
folder) named by the environment variable ``TARVO_LIBRARY``; the library
folder of the prefix that ``cmake --install`` put the package in; the
system's library search. A library that lacks any function the package
calls is refused with `LibraryError`.

Threads: the flat interface must never be entered by two threads at once.
The package holds one lock per process around every call into it, so any
thread may use any connection, but calls take turns: a call that waits for
the simulator holds up calls on every other connection too. Set a
`Connection.timeout` where that matters.
"""

from importlib import import_module

from ._batch import (
    Batch,
    ByteArrayEntry,
    DoubleEntry,
    Entry,
    FloatArrayEntry,
    FloatEntry,
    Getter,
    IntArrayEntry,
    IntEntry,
    Setter,
    StringEntry,
)
from ._connection import DEFAULT_CHANNEL, DEFAULT_PORT, Connection, connect, connect_tcp
from ._errors import (
    ERROR_INVALID_ID,
    ERROR_IO,
    ERROR_NONE,
    ERROR_NOT_CONNECTED,
    ERROR_OTHER,
    ERROR_PROTOCOL,
    ERROR_TYPE_MISMATCH,
    Error,
    InvalidIDError,
    LibraryError,
    NotConnectedError,
    ProtocolError,
    TransportError,
    TypeMismatchError,
)
from ._library import LIBRARY_ENV


def library_path() -> str:
    """The file of the libtarvo-0 in use, loading it first if need be
    (raises `LibraryError`)."""
    from ._library import load

    return load().path


def _read_version() -> str:
    try:
        return str(import_module(f"{__name__}._version").__version__)
    except ImportError:  # used from the project's source tree, where no build wrote it
        from ._project import source_version

        return source_version()


__version__ = _read_version()
del _read_version, import_module

# Shown as tarvo.X in tracebacks and reprs, the name users write.
for _public in (Batch, ByteArrayEntry, Connection, DoubleEntry, Entry, Error, FloatArrayEntry, FloatEntry,
                Getter, IntArrayEntry, IntEntry, InvalidIDError, LibraryError, NotConnectedError,
                ProtocolError, Setter, StringEntry, TransportError, TypeMismatchError):
    _public.__module__ = __name__
del _public

__all__ = [
    "Batch", "ByteArrayEntry", "Connection", "DEFAULT_CHANNEL", "DEFAULT_PORT", "DoubleEntry", "Entry",
    "ERROR_INVALID_ID", "ERROR_IO", "ERROR_NONE", "ERROR_NOT_CONNECTED", "ERROR_OTHER", "ERROR_PROTOCOL",
    "ERROR_TYPE_MISMATCH", "Error", "FloatArrayEntry", "FloatEntry", "Getter", "IntArrayEntry",
    "IntEntry", "InvalidIDError", "LIBRARY_ENV", "LibraryError", "NotConnectedError", "ProtocolError",
    "Setter", "StringEntry", "TransportError", "TypeMismatchError", "connect", "connect_tcp", "library_path",
]


def __getattr__(name: str) -> object:
    # The old name of TransportError, which hid the built-in IOError.
    if name == "IOError":
        import warnings

        warnings.warn("tarvo.IOError is deprecated: use tarvo.TransportError", DeprecationWarning, stacklevel=2)
        return TransportError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
