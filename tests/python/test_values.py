"""Values are checked as Python checks them, before anything is sent: the
wrong type is a TypeError, a number the C type cannot hold an
OverflowError, a value the call cannot mean a ValueError, each naming the
parameter. What a C type holds goes through unchanged."""

import array
import math
from decimal import Decimal
from fractions import Fraction

import pytest

import tarvo

FLT_MAX = 3.4028234663852886e38


class Index:
    """Not an int, but an integer to Python (numpy's integers are alike)."""

    def __index__(self):
        return 5


def in_setter(add, value):
    """Sets value on a new setter entry (add: the Setter's add method name
    and its arguments)."""
    def run(c):
        entry = getattr(c.setter(), add[0])(*add[1:])
        entry.value = value
    return run


def in_getter(add):
    return lambda c: getattr(c.getter(), add[0])(*add[1:])


#: (what is tried, the error, a pattern its message matches)
REFUSED = [
    # ints: the range of a C int, integers only
    (lambda c: c.set_int("py/int", 2**31), OverflowError, r"^value is 2147483648, outside an int's range"),
    (lambda c: c.set_int("py/int", -(2**31) - 1), OverflowError, r"^value is -2147483649, outside"),
    (lambda c: c.set_int("py/int", 2**40 + 7), OverflowError, r"^value is 1099511627783,"),
    (lambda c: c.set_int("py/int", 1.7), TypeError, r"^value must be an integer, not float$"),
    (lambda c: c.set_int("py/int", "7"), TypeError, r"^value must be an integer, not str$"),
    (lambda c: c.set_int("py/int", None), TypeError, r"^value must be an integer, not NoneType$"),
    # floats: a finite number beyond a float's range is data lost
    (lambda c: c.set_float("py/float", 1e40), OverflowError, r"^value is 1e\+40, beyond a float's range"),
    (lambda c: c.set_float("py/float", -FLT_MAX * 1.001), OverflowError, r"^value is -3\.40"),
    (lambda c: c.set_float("py/float", 10**39), OverflowError, r"^value is 1e\+39, beyond a float's range"),
    (lambda c: c.set_float("py/float", "1.5"), TypeError, r"^value must be a real number, not str$"),
    (lambda c: c.set_float("py/float", b"1.5"), TypeError, r"^value must be a real number, not bytes$"),
    (lambda c: c.set_double("py/double", 10**400), OverflowError, r"^value is 1000\d+, beyond a double's range$"),
    (lambda c: c.set_double("py/double", None), TypeError, r"^value must be a real number, not NoneType$"),
    (lambda c: c.set_double("py/double", 1j), TypeError, r"^value must be a real number, not complex$"),
    # arrays: every element as its scalar, named by its position
    (lambda c: c.set_byte_array("py/bytes", [-1, 256]), OverflowError, r"^values\[0\] is -1, outside a byte's range"),
    (lambda c: c.set_byte_array("py/bytes", [1, 256]), OverflowError, r"^values\[1\] is 256, outside a byte's range"),
    (lambda c: c.set_byte_array("py/bytes", "AB"), TypeError, r"^values must be a sequence of numbers, not str$"),
    (lambda c: c.set_int_array("py/ints", [1, 2**40 + 9]), OverflowError, r"^values\[1\] is 1099511627785,"),
    (lambda c: c.set_int_array("py/ints", (1, 2.5)), TypeError, r"^values\[1\] must be an integer, not float$"),
    (lambda c: c.set_int_array("py/ints", 3), TypeError, r"^values must be a sequence of numbers, not int$"),
    (lambda c: c.set_float_array("py/floats", [0.5, 1e40]), OverflowError, r"^values\[1\] is 1e\+40,"),
    (lambda c: c.set_float_array("py/floats", array.array("d", [1e300])), OverflowError, r"^values\[0\] is 1e\+300"),
    (lambda c: c.set_float_array("py/floats", [None]), TypeError, r"^values\[0\] must be a real number, not NoneType$"),
    # names and texts: str only, without zero bytes
    (lambda c: c.get_double(None), TypeError, r"^name must be str, not NoneType$"),
    (lambda c: c.get_string(b"py/bytes"), TypeError, r"^name must be str, not bytes$"),
    (lambda c: c.get_int(["py/int"]), TypeError, r"^name must be str, not list$"),
    (lambda c: c.set_int("py/int\0x", 1), ValueError, r"^name must not hold a zero byte$"),
    (lambda c: c.get_float("py/float\0x"), ValueError, r"^name must not hold a zero byte$"),
    (lambda c: c.set_string("py/bytes", b"AB"), TypeError, r"^text must be str, not bytes$"),
    (lambda c: c.set_string("py/bytes", "a\0b"), ValueError, r"^text must not hold a zero byte$"),
    (lambda c: c.show_message(7), TypeError, r"^text must be str, not int$"),
    (lambda c: c.save_situation(None), TypeError, r"^path must be str, not NoneType$"),
    # counts and offsets
    (lambda c: c.get_float_array("py/floats", -1), ValueError, r"^offset must not be negative, not -1$"),
    (lambda c: c.get_float_array("py/floats", 1.0), TypeError, r"^offset must be an integer, not float$"),
    (lambda c: c.get_int_array("py/ints", 0, 2**64), OverflowError, r"^length is 18446744073709551616, more"),
    (lambda c: c.set_int_array("py/ints", [1], "1"), TypeError, r"^offset must be an integer, not str$"),
    (lambda c: c.set_string("py/bytes", "A", length=-2), ValueError, r"^length must not be negative, not -2$"),
    # services
    (lambda c: c.show_message("hi", 1e40), OverflowError, r"^duration is 1e\+40, beyond a float's range"),
    (lambda c: c.show_message("hi", "5"), TypeError, r"^duration must be a real number, not str$"),
    (lambda c: c.register_hotkeys([65, 70000]), OverflowError, r"^codes\[1\] is 70000, outside an unsigned short"),
    (lambda c: c.register_hotkeys([65, 1.5]), TypeError, r"^codes\[1\] must be an integer, not float$"),
    (lambda c: c.register_hotkeys(65), TypeError, r"^codes must be a sequence of integers, not int$"),
    # batch entries: the same checks on `value`, and on what is added
    (in_setter(("add_int", "py/int"), 2**40 + 9), OverflowError, r"^value is 1099511627785, outside an int's range"),
    (in_setter(("add_int", "py/int"), 1.7), TypeError, r"^value must be an integer, not float$"),
    (in_setter(("add_float", "py/float"), 1e40), OverflowError, r"^value is 1e\+40, beyond a float's range"),
    (in_setter(("add_float", "py/float"), "1"), TypeError, r"^value must be a real number, not str$"),
    (in_setter(("add_double", "py/double"), None), TypeError, r"^value must be a real number, not NoneType$"),
    (in_setter(("add_byte_array", "py/bytes", 2), [-1, 256]), OverflowError, r"^value\[0\] is -1, outside a byte"),
    (in_setter(("add_int_array", "py/ints", 2), [1, 2**31]), OverflowError, r"^value\[1\] is 2147483648,"),
    (in_setter(("add_float_array", "py/floats", 2), [1e40]), OverflowError, r"^value\[0\] is 1e\+40,"),
    (in_setter(("add_string", "py/bytes", 4), b"AB"), TypeError, r"^value must be str, not bytes$"),
    (in_getter(("add_int", None)), TypeError, r"^name must be str, not NoneType$"),
    (in_getter(("add_float_array", "py/floats", -1)), ValueError, r"^length must not be negative, not -1$"),
    (in_getter(("add_float_array", "py/floats", 2, 0.5)), TypeError, r"^offset must be an integer, not float$"),
]


@pytest.mark.parametrize("call, error, message", REFUSED)
def test_a_value_c_cannot_hold_is_refused_before_anything_is_sent(conn, standin, call, error, message):
    with pytest.raises(error, match=message):
        call(conn)
    # Nothing reached the store, and the connection is as it was.
    assert (conn.get_int("py/int"), conn.get_float("py/float")) == (7, 1.5)
    assert conn.get_byte_array("py/bytes", 0, 2) == b"N1"
    assert standin.value("py/ints", 1) == "20"


#: (setter, getter, dataref, value written, value read back)
KEPT = [
    ("set_int", "get_int", "py/int", 2**31 - 1, 2**31 - 1),
    ("set_int", "get_int", "py/int", -(2**31), -(2**31)),
    ("set_int", "get_int", "py/int", True, 1),
    ("set_int", "get_int", "py/int", Index(), 5),
    ("set_float", "get_float", "py/float", FLT_MAX, FLT_MAX),
    ("set_float", "get_float", "py/float", math.inf, math.inf),
    ("set_float", "get_float", "py/float", -math.inf, -math.inf),
    ("set_float", "get_float", "py/float", 0.1, 0.10000000149011612),  # rounded, as C rounds
    ("set_float", "get_float", "py/float", 1e-50, 0.0),  # below a float's least: zero, as C gives
    ("set_float", "get_float", "py/float", 3, 3.0),
    ("set_float", "get_float", "py/float", Fraction(1, 4), 0.25),
    ("set_double", "get_double", "py/double", Decimal("0.5"), 0.5),
    ("set_double", "get_double", "py/double", 1e300, 1e300),
    ("set_double", "get_double", "py/double", -math.inf, -math.inf),
    ("set_byte_array", "get_byte_array", "py/bytes", [0, 255, True], bytes([0, 255, 1]) + b"2SP" + bytes(6)),
    ("set_int_array", "get_int_array", "py/ints", [Index(), -(2**31)], [5, -(2**31), 30, 40, 50]),
    ("set_float_array", "get_float_array", "py/floats", [math.inf, FLT_MAX], [math.inf, FLT_MAX, 1.5, 2, 2.5, 3]),
]


@pytest.mark.parametrize("setter, getter, name, value, expected", KEPT)
def test_what_the_c_type_holds_goes_through(conn, setter, getter, name, value, expected):
    getattr(conn, setter)(name, value)
    assert getattr(conn, getter)(name) == expected


def test_nan_goes_through_both_ways(conn):
    conn.set_float("py/float", math.nan)
    conn.set_double("py/double", math.nan)
    assert math.isnan(conn.get_float("py/float")) and math.isnan(conn.get_double("py/double"))
    setter = conn.setter()
    entry = setter.add_float("py/float")
    entry.value = 2.5
    setter.execute()
    entry.value = math.nan
    setter.execute()
    assert math.isnan(conn.get_float("py/float"))
