"""Element kinds and the passing of caller buffers to C without copying."""

from __future__ import annotations

import array
import ctypes
from typing import Any, Iterable, Optional, Tuple, Union

from . import _checks

# What a caller may pass to be filled: array.array, bytearray, a writable
# memoryview, a NumPy array, anything with a writable buffer of the right
# element type.
WritableBuffer = Any
# What a caller may pass to be written: a sequence of numbers (bytes-like
# for byte arrays), or a buffer of the right element type.
Values = Union[Iterable[float], Iterable[int], bytes, bytearray, memoryview]


class Kind:
    """One element type of the flat interface's arrays."""

    def __init__(self, name: str, ctype: Any, formats: Tuple[str, ...], code: str) -> None:
        #: As _checks.elements names it.
        self.name = name
        self.ctype = ctype
        self.size = ctypes.sizeof(ctype)
        # Buffer format characters (struct module) that mean this C type.
        self.formats = formats
        # The struct code for a run of these ("s": one bytes object).
        self.code = code
        # (format, item size) of the buffers that hold these, byte order
        # marks included: one look-up instead of a parse on every call.
        self.accepted = frozenset((mark + f, self.size) for f in formats for mark in ("", "@", "=", "<"))
        # The array.array typecodes of these.
        self.typecodes = frozenset(f for f in formats if f in array.typecodes and array.array(f).itemsize == self.size)

    def new(self, n: int) -> Any:
        """A zeroed C array of n elements."""
        return (self.ctype * n)()

    def values(self, array: Any, n: int) -> Any:
        """The first n elements of a C array, as Python values."""
        if self.ctype is ctypes.c_ubyte:
            return bytes(array[:n])
        return array[:n]

    def at(self, address: int, n: int) -> Any:
        """n elements at address, as Python values."""
        if n == 0:
            return b"" if self.ctype is ctypes.c_ubyte else []
        if self.ctype is ctypes.c_ubyte:
            return ctypes.string_at(address, n)
        return (self.ctype * n).from_address(address)[:]


FLOAT = Kind("float", ctypes.c_float, ("f",), "f")
# "l" is 4 bytes on Windows only; `accepted` pairs it with the size.
INT = Kind("int", ctypes.c_int, ("i", "l"), "i")
BYTE = Kind("byte", ctypes.c_ubyte, ("B", "b", "c"), "s")


def whole(out: WritableBuffer, kind: Kind, length: Optional[int]) -> bool:
    """Whether out is a non-empty array.array of the kind's elements to be
    filled whole: the common case, which needs no other check (array.array
    is always contiguous and writable, and its typecode says the element
    type). Callers on the fast way spell this test out where they call."""
    return type(out) is array.array and out.typecode in kind.typecodes and length is None and bool(out)


def fillable(out: WritableBuffer, kind: Kind, length: Optional[int]) -> Tuple[Any, Optional[int]]:
    """The caller's buffer checked, as what to fill and the number of
    elements to fill: length, or None for all of an array.array of the
    kind's elements (`whole`); (None, 0) for no room."""
    if whole(out, kind, length):
        return out, None
    view = memoryview(out)
    if view.readonly or not view.c_contiguous or (view.format, view.itemsize) not in kind.accepted:
        _refuse(view, kind)
    room = view.nbytes // kind.size
    if length is None:
        length = room
    else:
        # As an int: the calls take nothing else.
        length = _checks.size(length, "length")
        if length > room:
            raise ValueError(f"the buffer holds {room} elements, fewer than the length {length}")
    if room == 0:
        return None, 0
    return view, length


def pointer(target: Any, count: Optional[int]) -> Tuple[Any, int]:
    """A C view of what `fillable` gave (its memory, not a copy), and the
    number of elements to fill."""
    if target is None:
        return None, 0
    # A pointer to its first byte, which holds the buffer exported (and so
    # unmoved) until C is done with it; its length read only then.
    dest = ctypes.byref(ctypes.c_char.from_buffer(target))
    return dest, len(target) if count is None else count


def writable(out: WritableBuffer, kind: Kind, length: Optional[int]) -> Tuple[Any, int]:
    """A C view of the caller's buffer and the number of elements to fill:
    length, or all the buffer holds."""
    return pointer(*fillable(out, kind, length))


def _refuse(view: memoryview, kind: Kind) -> None:
    if view.readonly:
        raise TypeError("out: the buffer to fill is read-only")
    if not view.c_contiguous:
        raise ValueError("out: the buffer to fill must be contiguous")
    raise TypeError(
        f"out: the buffer holds elements of format {view.format!r} and size {view.itemsize}; "
        f"a {kind.name} array needs {kind.formats[0]!r} of size {kind.size}"
    )


def readable(values: Values, kind: Kind, param: str = "values") -> Tuple[Any, int]:
    """Values as something C can read, and their number. A buffer of the
    right element type is passed as it is; anything else is converted, each
    element checked (`_checks.elements`)."""
    try:
        view = memoryview(values)  # type: ignore[arg-type]
    except TypeError:
        view = None
    if view is not None and view.c_contiguous and (view.format, view.itemsize) in kind.accepted:
        n = view.nbytes // kind.size
        if n == 0:
            return None, 0
        if view.readonly:
            # C only reads it, but ctypes takes no read-only buffer but bytes.
            return values if isinstance(values, bytes) else view.tobytes(), n
        return (kind.ctype * n).from_buffer(view.cast("B")), n
    data, n = _checks.elements(values, kind.name, param)
    if not n:
        return None, 0
    # Packed floats come as bytes, which C reads as they are.
    return (data if isinstance(data, bytes) else (kind.ctype * n).from_buffer(data)), n


def text(data: bytes) -> str:
    """A byte array's text: up to its first zero byte, as UTF-8 (what does
    not decode is replaced)."""
    return data.split(b"\0", 1)[0].decode("utf-8", "replace")
