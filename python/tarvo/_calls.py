"""The hot calls: the single getters and the reads into a caller's buffer.

Compiled (_speedups.c) where the package carries the module, else through
ctypes; both take the same arguments, give the same results and raise the
same exceptions, so the callers in _connection.py have one way to call.
Compiled, the getters and the common reads into a buffer are also the
methods of the connection itself (Connection derives from the module's
Handle), so that no Python frame runs on their way.
Each takes LOCK itself, reads the connection's handle under it, and on a
failure raises what the connection's `_error` makes of it, still under it.
The compiled calls go through the addresses of the loaded library's own
functions: the module never loads a library of its own. The getters check
their name on the way, as `_checks.name` does; every other argument is
checked before, by the callers.
"""

from __future__ import annotations

import ctypes
import functools
from typing import Any, Callable, Dict, Optional, Protocol, cast

from . import _checks
from ._buffers import BYTE, FLOAT, INT, pointer
from ._library import LOCK, Library, _speedups


class Connection(Protocol):
    """What the calls use of a connection (_connection.Connection)."""

    _id: int

    def _error(self, what: str) -> Exception: ...


#: ``(connection, name) -> value``; the name checked on the way, as
#: `_checks.name` checks it.
IntCall = Callable[[Connection, str], int]
FloatCall = Callable[[Connection, str], float]
#: ``(connection, name's bytes, buffer, count, offset, name) -> the number
#: stored``: count elements into buffer's memory, all of them with count
#: None (an array.array of the kind's elements then).
Into = Callable[[Connection, bytes, Any, Optional[int], int, str], int]

_size_t = ctypes.c_size_t
_SIZES_KEPT = 256


class _Sizes(Dict[int, Any]):
    """size_t arguments by value, made once: a buffer's length and offset
    are usually the same call after call, and making the object costs more
    than the look-up, ``_SIZES[n]``. Only ever passed, never changed."""

    def __missing__(self, n: int) -> Any:
        if len(self) >= _SIZES_KEPT:
            self.clear()
        made = self[n] = _size_t(n)
        return made


_SIZES = _Sizes()


class Calls:
    """The calls for one library: `get_int`, `get_float`, `get_double`, and
    `into`, the reads into a buffer by element kind ("float", "int",
    "byte")."""

    compiled = False
    get_int: IntCall
    get_float: FloatCall
    get_double: FloatCall
    into: Dict[str, Into]


class _Compiled(Calls):
    compiled = True

    def __init__(self, library: Library) -> None:
        c = library.handle
        kinds = (FLOAT, INT, BYTE)
        _speedups.bind(_checks.NAMES, _checks.name, kinds,
                       *(ctypes.cast(getattr(c, f"tarvo_get_{kind}"), ctypes.c_void_p).value
                         for kind in ("int", "float", "double")),
                       *(ctypes.cast(getattr(c, f"tarvo_get_{kind.name}_array"), ctypes.c_void_p).value
                         for kind in kinds))
        # The connection's own methods (Connection derives from Handle),
        # as plain calls: the same calls whichever way they are made.
        # They check that they are given one.
        self.get_int = cast(IntCall, _speedups.Handle.get_int)
        self.get_float = cast(FloatCall, _speedups.Handle.get_float)
        self.get_double = cast(FloatCall, _speedups.Handle.get_double)
        self.into = {kind.name: getattr(_speedups, f"read_{kind.name}_array") for kind in kinds}


# What ``with LOCK`` does, spelt out in the hot calls: after a round trip
# the with statement's own steps run cold, and cost about 0.5 µs more than
# these two calls.
_acquire, _release = LOCK.acquire, LOCK.release


class _Ctypes(Calls):
    def __init__(self, library: Library) -> None:
        # Without prototypes (Library.bare): the arguments are checked first.
        self.get_int = self._getter(library.bare("tarvo_get_int"), ctypes.c_int())
        self.get_float = self._getter(library.bare("tarvo_get_float"), ctypes.c_float())
        self.get_double = self._getter(library.bare("tarvo_get_double"), ctypes.c_double())
        self.into = {kind: self._reader(library.bare(f"tarvo_get_{kind}_array", ctypes.c_int64))
                     for kind in ("float", "int", "byte")}

    @staticmethod
    def _getter(function: Any, cell: Any) -> Callable[[Connection, str], Any]:
        # The output cell, used under LOCK only.
        ref = ctypes.byref(cell)
        names, check = _checks.NAMES, _checks.name

        def get(conn: Connection, name: str) -> Any:
            try:
                key = names[name]
            except TypeError:
                key = check(name)
            _acquire()
            try:
                if function(ref, conn._id, key) < 0:
                    raise conn._error(name)
                return cell.value
            finally:
                _release()

        return get

    @staticmethod
    def _reader(function: Any) -> Into:
        sizes = _SIZES

        def into(conn: Connection, key: bytes, buffer: Any, count: Optional[int], offset: int, name: str) -> int:
            dest, count = pointer(buffer, count)
            _acquire()
            try:
                n: int = function(dest, sizes[count], sizes[offset], conn._id, key)
                if n < 0:
                    raise conn._error(name)
                return n
            finally:
                _release()

        return into


@functools.lru_cache(maxsize=None)
def of(library: Library) -> Calls:
    """The calls for library, compiled where the module imports."""
    return _Compiled(library) if _speedups is not None else _Ctypes(library)
