"""The hot calls: the single getters and the reads into a caller's buffer.

Compiled (_speedups.c) where the package carries the module, else through
ctypes; both take the same arguments and give the same results, so the
callers in _connection.py have one way to call. The compiled calls go
through the addresses of the loaded library's own functions: the module
never loads a library of its own. Arguments are checked before, and the
calls made with LOCK held, by the callers.
"""

from __future__ import annotations

import ctypes
import functools
from typing import Any, Callable, Dict, Optional

from ._buffers import pointer
from ._library import Library

try:
    from . import _speedups
except ImportError:  # Python before 3.11, Windows, a build without a compiler
    _speedups = None  # type: ignore[assignment]

#: ``(handle, name) -> value``, None when the call failed.
IntCall = Callable[[int, bytes], Optional[int]]
FloatCall = Callable[[int, bytes], Optional[float]]
#: ``(handle, name, buffer, count, offset) -> the library's result``: count
#: elements into buffer's memory, all of them with count None (an
#: array.array of the kind's elements then).
Into = Callable[[int, bytes, Any, Optional[int], int], int]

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
        kinds = ("float", "int", "byte")
        _speedups.bind(*(ctypes.cast(getattr(c, f"tarvo_get_{kind}"), ctypes.c_void_p).value
                         for kind in ("int", "float", "double")),
                       *(ctypes.cast(getattr(c, f"tarvo_get_{kind}_array"), ctypes.c_void_p).value
                         for kind in kinds))
        self.get_int = _speedups.get_int
        self.get_float = _speedups.get_float
        self.get_double = _speedups.get_double
        self.into = {kind: getattr(_speedups, f"get_{kind}_array") for kind in kinds}


class _Ctypes(Calls):
    def __init__(self, library: Library) -> None:
        # Without prototypes (Library.bare): the arguments are checked first.
        self._get_int = library.bare("tarvo_get_int")
        self._get_float = library.bare("tarvo_get_float")
        self._get_double = library.bare("tarvo_get_double")
        # The output cells, used under LOCK only.
        self._int = ctypes.c_int()
        self._float = ctypes.c_float()
        self._double = ctypes.c_double()
        self._int_ref = ctypes.byref(self._int)
        self._float_ref = ctypes.byref(self._float)
        self._double_ref = ctypes.byref(self._double)
        self.into = {kind: self._reader(library.bare(f"tarvo_get_{kind}_array", ctypes.c_int64))
                     for kind in ("float", "int", "byte")}

    def get_int(self, handle: int, name: bytes) -> Optional[int]:
        return None if self._get_int(self._int_ref, handle, name) < 0 else self._int.value

    def get_float(self, handle: int, name: bytes) -> Optional[float]:
        return None if self._get_float(self._float_ref, handle, name) < 0 else self._float.value

    def get_double(self, handle: int, name: bytes) -> Optional[float]:
        return None if self._get_double(self._double_ref, handle, name) < 0 else self._double.value

    @staticmethod
    def _reader(function: Any) -> Into:
        sizes = _SIZES

        def into(handle: int, name: bytes, buffer: Any, count: Optional[int], offset: int) -> int:
            dest, count = pointer(buffer, count)
            n: int = function(dest, sizes[count], sizes[offset], handle, name)
            return n

        return into


@functools.lru_cache(maxsize=None)
def of(library: Library) -> Calls:
    """The calls for library, compiled where the module imports."""
    return _Compiled(library) if _speedups is not None else _Ctypes(library)
