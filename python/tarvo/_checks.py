"""Arguments checked the way Python checks them, before C sees them.

ctypes converts silently: 2**40 + 7 becomes 7, 1e40 becomes inf in a float,
1.7 an internal error. Here a wrong type is a `TypeError`, a number the C
type cannot hold an `OverflowError`, and a value outside what the call
means (a negative offset) a `ValueError`; each names the parameter.

NaN and the infinities pass unchanged: a float and a double hold them, and
the simulator receives them as they are. A finite number beyond a float's
range is refused rather than sent as an infinity; a finite one within it is
rounded to the nearest float, as C rounds it.
"""

from __future__ import annotations

import array
import ctypes
import operator
import struct
from typing import Any, Callable, Dict, List, Tuple

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
SIZE_MAX = 2 ** (8 * ctypes.sizeof(ctypes.c_size_t)) - 1
USHORT_MAX = 2**16 - 1
_FLOAT = struct.Struct("=f")

_NAMES_KEPT = 4096


class _Names(Dict[str, bytes]):
    """Dataref names already checked, encoded: a name is usually asked for
    again and again, and its check is then one look-up, ``NAMES[name]``,
    which checks a new one on the way. Something unhashable raises
    TypeError there: `name` then says what is wrong. Bounded, so that a
    program that makes up names does not grow it without end."""

    def __missing__(self, value: str) -> bytes:
        data = text(value, "name")
        if len(self) >= _NAMES_KEPT:
            self.clear()
        self[value] = data
        return data


NAMES = _Names()


def _kind(value: object) -> str:
    return type(value).__name__


def name(value: object) -> bytes:
    """A dataref name as the C string to pass: str only, without zero
    bytes."""
    try:
        return NAMES[value]  # type: ignore[index]
    except TypeError:
        return text(value, "name")


def text(value: object, param: str) -> bytes:
    """str as UTF-8, without zero bytes (C would end it there)."""
    if not isinstance(value, str):
        raise TypeError(f"{param} must be str, not {_kind(value)}")
    data = value.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{param} must not hold a zero byte")
    return data


def integer(value: object, param: str) -> int:
    """Anything Python takes as an integer (int, bool, objects with
    __index__), but not a float."""
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{param} must be an integer, not {_kind(value)}") from None


def int32(value: object, param: str) -> int:
    """An integer that a C int holds."""
    if type(value) is int and INT_MIN <= value <= INT_MAX:
        return value
    v = integer(value, param)
    if not INT_MIN <= v <= INT_MAX:
        raise OverflowError(f"{param} is {v}, outside an int's range {INT_MIN} to {INT_MAX}")
    return v


def _unsigned(value: object, param: str, most: int, what: str) -> int:
    v = integer(value, param)
    if not 0 <= v <= most:
        raise OverflowError(f"{param} is {v}, outside {what}'s range 0 to {most}")
    return v


def byte(value: object, param: str) -> int:
    """An integer from 0 to 255."""
    return _unsigned(value, param, 255, "a byte")


def ushort(value: object, param: str) -> int:
    """An integer from 0 to 65535."""
    return _unsigned(value, param, USHORT_MAX, "an unsigned short")


def size(value: object, param: str) -> int:
    """A count or an offset: not negative, and one a size_t holds."""
    if type(value) is int and 0 <= value <= SIZE_MAX:
        return value
    v = integer(value, param)
    if v < 0:
        raise ValueError(f"{param} must not be negative, not {v}")
    if v > SIZE_MAX:
        raise OverflowError(f"{param} is {v}, more than a size_t holds")
    return v


def real(value: object, param: str) -> float:
    """A number as a double: int, float, or anything with __float__ or
    __index__; never a string, which float() would parse."""
    if type(value) is float:
        return value
    kind = type(value)
    if not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        raise TypeError(f"{param} must be a real number, not {_kind(value)}")
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        raise OverflowError(f"{param} is {value}, beyond a double's range") from None


def float32(value: object, param: str) -> float:
    """A number a float holds: NaN and the infinities included, finite
    numbers beyond its range not."""
    v = real(value, param)
    try:
        _FLOAT.pack(v)
    except OverflowError:
        raise OverflowError(f"{param} is {v!r}, beyond a float's range (about 3.4e38)") from None
    return v


# The fast conversion of a whole sequence for each element type, and the
# check of one element that tells what is wrong when it fails.
def _pack_floats(items: List[Any]) -> Any:
    return struct.pack(f"={len(items)}f", *items)


_PACKERS: Dict[str, Callable[[List[Any]], Any]] = {
    "float": _pack_floats,
    "int": lambda items: array.array("i", items),
    "byte": lambda items: array.array("B", items),
}
_ELEMENTS: Dict[str, Callable[[object, str], Any]] = {"float": float32, "int": int32, "byte": byte}


def elements(values: object, kind: str, param: str) -> Tuple[Any, int]:
    """A sequence of numbers as C elements of kind ("float", "int", "byte"),
    bytes or a writable array, and their number. Each element is checked as
    the scalar of that kind."""
    if isinstance(values, (str, dict)) or not hasattr(values, "__iter__"):
        raise TypeError(f"{param} must be a sequence of numbers, not {_kind(values)}")
    items = values if isinstance(values, list) else list(values)
    try:
        return _PACKERS[kind](items), len(items)
    except (TypeError, OverflowError, ValueError, struct.error) as e:
        check = _ELEMENTS[kind]
        for i, item in enumerate(items):
            check(item, f"{param}[{i}]")
        raise TypeError(f"{param}: {e}") from None
