"""The hot calls, compiled or through ctypes: what only the way they are
made can get wrong."""

import array
import inspect
import os
import socket
import threading

import pytest

import tarvo
from tarvo import _calls, _library

CALLS = _calls.of(_library.load())
compiled_only = pytest.mark.skipif(not CALLS.compiled, reason="the package makes its calls through ctypes")


def test_the_package_makes_its_calls_the_way_the_run_expects():
    # CTest and the wheel check name the way; run by hand, either will do.
    expected = os.environ.get("TARVO_TEST_CALLS")
    if expected is None:
        pytest.skip("TARVO_TEST_CALLS does not say which calls to expect")
    assert CALLS.compiled == (expected == "compiled")
    if CALLS.compiled:
        # Beside the package, never found elsewhere on the path.
        assert os.path.dirname(_calls._speedups.__file__) == os.path.dirname(tarvo.__file__)


class SilentPeer:
    """A TCP peer that takes one request and answers nothing until told,
    then closes: a call to it waits inside the library until then."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.asked = threading.Event()
        self.answer = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        peer, _ = self.listener.accept()
        with peer:
            # A Python thread: it runs only if the waiting call let go of
            # the interpreter.
            if peer.recv(4096):
                self.asked.set()
            self.answer.wait(30)

    def close(self):
        self.answer.set()
        self.thread.join(30)
        self.listener.close()


def _grow(buffer):
    if isinstance(buffer, bytearray):
        buffer.extend(b"\0")
    else:
        buffer.append(0)


# Each call, and the buffer it fills (None for the scalars).
WAITING = [
    ("get_int", lambda c, out: c.get_int("py/int"), None),
    ("get_float", lambda c, out: c.get_float("py/float"), None),
    ("get_double", lambda c, out: c.get_double("py/double"), None),
    ("get_float_array", lambda c, out: c.get_float_array("py/floats", out=out), array.array("f", [0.0] * 4)),
    ("get_int_array", lambda c, out: c.get_int_array("py/ints", 1, 2, out=out), array.array("i", [0] * 4)),
    ("get_byte_array", lambda c, out: c.get_byte_array("py/bytes", out=out), bytearray(8)),
]


@pytest.mark.parametrize("call, out", [(call, out) for _, call, out in WAITING],
                         ids=[name for name, _, _ in WAITING])
def test_a_call_that_waits_lets_other_threads_run_and_holds_the_buffer(call, out):
    peer = SilentPeer()
    # The limit ends the call should no other thread run meanwhile.
    conn = tarvo.connect_tcp("127.0.0.1", peer.port, timeout=10)
    failed, ended_by_the_peer = [], []

    def wait():
        try:
            call(conn, out)
        except BaseException as e:  # judged by the main thread
            failed.append(e)
        ended_by_the_peer.append(peer.answer.is_set())

    caller = threading.Thread(target=wait, daemon=True)
    try:
        caller.start()
        assert peer.asked.wait(10), "no other thread ran while the call waited"
        if out is not None:
            # The library writes into it when the answer comes: it must not
            # move or shrink meanwhile.
            with pytest.raises(BufferError):
                _grow(out)
    finally:
        peer.close()
    caller.join(30)
    assert not caller.is_alive()
    assert ended_by_the_peer == [True], "the call ran out of time: no other thread ran while it waited"
    assert len(failed) == 1 and isinstance(failed[0], tarvo.TransportError), failed
    # Its traceback holds the frames, and with them any view of the buffer.
    failed.clear()
    if out is not None:
        _grow(out)
    conn.close()


@compiled_only
@pytest.mark.parametrize("buffer, count, error", [
    (array.array("f", [0.0] * 2), 5, ValueError),  # fewer elements than asked for
    (b"\0" * 16, None, BufferError),  # read-only
    ("text", None, TypeError),  # no buffer at all
])
def test_the_compiled_read_never_writes_beyond_the_buffer(conn, buffer, count, error):
    # The package checks every buffer first; the module still refuses one
    # that does not hold what it would write, before any request.
    with pytest.raises(error):
        CALLS.into["float"](conn, b"py/floats", buffer, count, 0, "py/floats")
    assert conn.get_int("py/int") == 7


class Index:
    """An integer that is no int: the compiled methods leave it to the
    package's own checks."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Each call with its arguments bound some way, and what it gives: a result,
# or the exception type it raises before any request.
BINDINGS = [
    ("name by keyword", lambda c, out: c.get_int(name="py/int"), 7),
    ("float by keyword", lambda c, out: c.get_float(name="py/float"), 1.5),
    ("all by position but out", lambda c, out: (c.get_float_array("py/floats", 1, 2, out=out), out[:3].tolist()),
     (2, [1, 1.5, 0])),
    ("all by keyword", lambda c, out: (c.get_float_array(out=out, length=2, offset=1, name="py/floats"),
                                       out[:3].tolist()), (2, [1, 1.5, 0])),
    ("offset and length as __index__", lambda c, out: (c.get_float_array("py/floats", Index(4), Index(1), out=out),
                                                       out[:2].tolist()), (1, [2.5, 0])),
    ("an empty buffer", lambda c, out: c.get_float_array("py/floats", out=array.array("f")), 0),
    ("length 0 of an empty buffer", lambda c, out: c.get_float_array("py/floats", 0, 0, out=array.array("f")), 0),
    ("a buffer of bytes for bytes", lambda c, out: c.get_byte_array("py/bytes", 4, out=memoryview(bytearray(2))), 2),
    ("no out: a list", lambda c, out: c.get_int_array("py/ints", 3), [40, 50]),
    ("out None: a list", lambda c, out: c.get_int_array("py/ints", 3, None, out=None), [40, 50]),
    ("out by position", lambda c, out: c.get_float_array("py/floats", 0, None, out), TypeError),
    ("no name", lambda c, out: c.get_float_array(out=out), TypeError),
    ("no name for get_int", lambda c, out: c.get_int(), TypeError),
    ("two names", lambda c, out: c.get_int("py/int", name="py/int"), TypeError),
    ("an unknown keyword", lambda c, out: c.get_double("py/double", default=0), TypeError),
    ("an unknown keyword of a read", lambda c, out: c.get_float_array("py/floats", out=out, count=2), TypeError),
    ("a negative offset", lambda c, out: c.get_float_array("py/floats", -1, out=out), ValueError),
    ("an offset beyond a size", lambda c, out: c.get_float_array("py/floats", 2**64, out=out), OverflowError),
    ("a float offset", lambda c, out: c.get_float_array("py/floats", 1.0, out=out), TypeError),
    ("a length beyond the buffer", lambda c, out: c.get_float_array("py/floats", 0, 9, out=out), ValueError),
    ("a bytes name", lambda c, out: c.get_float_array(b"py/floats", out=out), TypeError),
    ("a name with a zero byte", lambda c, out: c.get_float("py/\0float"), ValueError),
]


@pytest.mark.parametrize("call, expected", [(call, expected) for _, call, expected in BINDINGS],
                         ids=[what for what, _, _ in BINDINGS])
def test_the_calls_bind_their_arguments_as_python_does(conn, call, expected):
    out = array.array("f", [0.0] * 8)
    if isinstance(expected, type):
        with pytest.raises(expected):
            call(conn, out)
        assert out.tolist() == [0.0] * 8
    else:
        assert call(conn, out) == expected
    # Nothing was left half done: the next call works.
    assert conn.get_int("py/int") == 7


def parameters(method):
    # All but self, which C methods take by position only.
    return [(p.name, p.kind, p.default) for p in inspect.signature(method).parameters.values()][1:]


def test_the_compiled_methods_keep_the_packages_docstrings_and_signatures():
    from tarvo import _connection

    for method in ("get_int", "get_float", "get_double", "get_float_array", "get_int_array", "get_byte_array"):
        made, own = getattr(tarvo.Connection, method), getattr(_connection._Handle, method)
        assert inspect.getdoc(made) == inspect.getdoc(own), method
        assert parameters(made) == parameters(own), method


@compiled_only
def test_the_compiled_handle_holds_an_int_and_cannot_go(conn):
    for value in (2**31, -(2**31) - 1):
        with pytest.raises(OverflowError):
            conn._id = value
    with pytest.raises(TypeError):
        conn._id = "1"
    with pytest.raises(AttributeError):
        del conn._id
    # Refused without a change.
    assert conn.get_int("py/int") == 7
    # The methods are the compiled ones, with no Python frame on the way.
    assert type(tarvo.Connection.get_int).__name__ == "method_descriptor"
