"""Connections: single datarefs, the simulator's services, batches."""

from __future__ import annotations

import ctypes
import math
import random
import time
from array import array as _array
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, TypeVar, Union, overload

from . import _buffers, _calls, _checks
from ._buffers import BYTE, FLOAT, INT, Kind, Values, WritableBuffer
from ._errors import ERROR_NONE, Error, NotConnectedError, from_last_error
from ._library import LOCK, _speedups, load

if TYPE_CHECKING:
    from ._batch import Batch, Getter, Setter

#: The local channel the simulator's plugin serves.
DEFAULT_CHANNEL = "tarvo"
#: The plugin's TCP port.
DEFAULT_PORT = 22610

Endpoint = Tuple[Any, ...]
B = TypeVar("B", bound="Batch")


_name, _NAMES = _checks.name, _checks.NAMES


def _milliseconds(timeout: Optional[float]) -> int:
    if timeout is None:
        return 0
    timeout = _checks.real(timeout, "timeout")
    if timeout == 0:
        return 0
    # The library takes an int of milliseconds: about 24 days at most.
    if not 0 < timeout <= 2_147_483.647:
        raise ValueError(f"timeout must be a positive number of seconds up to 2147483, or None for no limit, "
                         f"not {timeout!r}")
    # Rounded up: a limit below a millisecond must not become "none".
    return max(1, math.ceil(timeout * 1000))


def _open(endpoint: Endpoint, milliseconds: int) -> int:
    """A new connection handle for endpoint, connected within milliseconds (0
    for no limit), which it keeps for its requests; raises why it failed.
    Call with LOCK held."""
    c = load().handle
    if endpoint[0] == "local":
        handle = c.tarvo_connect_local_timeout(_checks.text(endpoint[1], "channel"), milliseconds)
        where = f'the local channel "{endpoint[1]}"'
    else:
        handle = c.tarvo_connect_tcp_port_timeout(_checks.text(endpoint[1], "host"), endpoint[2], milliseconds)
        where = f"{endpoint[1]}:{endpoint[2]}"
    if handle >= 0:
        return int(handle)
    sub = ctypes.c_int()
    code = c.tarvo_get_last_connect_error(ctypes.byref(sub))
    message = c.tarvo_get_last_connect_error_string()
    if code == ERROR_NONE:
        raise Error(f"cannot connect to {where}")
    raise from_last_error(code, sub.value, message, f"cannot connect to {where}")


class _Handle:
    """A connection's handle and its hot calls, where the package makes them
    through ctypes. Where it carries its compiled calls, Connection derives
    from their Handle instead, whose methods make the same calls in C and
    keep these docstrings: no Python frame runs on the way, which after a
    round trip costs more than the rest of the call."""

    _id: int
    _calls: _calls.Calls

    if TYPE_CHECKING:  # Connection's
        def _error(self, what: str = "") -> Exception: ...
        def _read(self, kind: Kind, name: str, offset: int, length: Optional[int],
                  out: Optional[WritableBuffer]) -> Any: ...

    def get_int(self, name: str) -> int:
        """The int dataref `name`."""
        # The call checks the name, takes LOCK and, on a failure, raises
        # what _error makes under it (_calls.py).
        return self._calls.get_int(self, name)

    def get_float(self, name: str) -> float:
        """The float dataref `name`."""
        return self._calls.get_float(self, name)

    def get_double(self, name: str) -> float:
        """The double dataref `name`."""
        return self._calls.get_double(self, name)

    @overload
    def get_float_array(self, name: str, offset: int = 0, length: Optional[int] = None) -> List[float]: ...
    @overload
    def get_float_array(self, name: str, offset: int = 0, length: Optional[int] = None, *,
                        out: WritableBuffer) -> int: ...

    def get_float_array(self, name: str, offset: int = 0, length: Optional[int] = None, *,
                        out: Optional[WritableBuffer] = None) -> Union[List[float], int]:
        """Elements of the float array dataref `name` from `offset` on: all of
        them, or at most `length`.

        Without `out`, a list. With `out` (an ``array.array('f')``, a NumPy
        ``float32`` array or any writable buffer of C floats), the elements
        go straight into its memory and the number stored is returned;
        `length` defaults to the buffer's size.
        """
        got: Union[List[float], int] = self._read(FLOAT, name, offset, length, out)
        return got

    @overload
    def get_int_array(self, name: str, offset: int = 0, length: Optional[int] = None) -> List[int]: ...
    @overload
    def get_int_array(self, name: str, offset: int = 0, length: Optional[int] = None, *,
                      out: WritableBuffer) -> int: ...

    def get_int_array(self, name: str, offset: int = 0, length: Optional[int] = None, *,
                      out: Optional[WritableBuffer] = None) -> Union[List[int], int]:
        """As `get_float_array`, for an int array dataref (``array('i')``,
        NumPy ``int32``)."""
        got: Union[List[int], int] = self._read(INT, name, offset, length, out)
        return got

    @overload
    def get_byte_array(self, name: str, offset: int = 0, length: Optional[int] = None) -> bytes: ...
    @overload
    def get_byte_array(self, name: str, offset: int = 0, length: Optional[int] = None, *,
                       out: WritableBuffer) -> int: ...

    def get_byte_array(self, name: str, offset: int = 0, length: Optional[int] = None, *,
                       out: Optional[WritableBuffer] = None) -> Union[bytes, int]:
        """As `get_float_array`, for a byte array dataref; without `out` the
        bytes (``bytearray`` and ``array('B')`` serve as `out`)."""
        got: Union[bytes, int] = self._read(BYTE, name, offset, length, out)
        return got


if TYPE_CHECKING:
    _Base = _Handle
else:
    _Base = _Handle if _speedups is None else _speedups.Handle


class Connection(_Base):
    """One connection to the simulator, from `connect` or `connect_tcp`.

    Every call blocks until the simulator has answered, and raises an
    `Error` when it fails. A connection is a context manager: leaving the
    ``with`` block closes it. Calls from several threads are safe; they take
    turns (see the package's documentation).
    """

    def __init__(self, handle: int, endpoint: Endpoint, milliseconds: int = 0) -> None:
        # Not yet open, so that a failure below leaves nothing to close twice.
        self._id = -1
        library = load()
        self._lib = library.handle
        # The hot calls, compiled where they can be.
        self._calls = _calls.of(library)
        # The single setters without prototypes (Library.bare): their
        # arguments are checked here first.
        self._set_int = library.bare("tarvo_set_int")
        self._set_float = library.bare("tarvo_set_float")
        self._set_double = library.bare("tarvo_set_double")
        self._multi_execute = library.bare("tarvo_multi_execute")
        self._endpoint = endpoint
        # The library's limit, which the handle already keeps.
        self._timeout = milliseconds
        self._batches: List[Batch] = []
        self._hotkeys: Optional[List[int]] = None
        # The output cell of the arrays' length, used under LOCK only.
        self._size = ctypes.c_size_t()
        self._size_ref = ctypes.byref(self._size)
        self._id = handle

    # ---- life ----------------------------------------------------------------

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._id < 0 else f"handle {self._id}"
        return f"<tarvo.Connection {self.endpoint!r} {state}>"

    @property
    def closed(self) -> bool:
        """True once `close` has run."""
        return self._id < 0

    @property
    def endpoint(self) -> str:
        """Where the connection goes: ``local:NAME`` or ``tcp:HOST:PORT``."""
        return ":".join(str(part) for part in self._endpoint)

    def close(self) -> None:
        """Closes the connection and every batch made through it. Closing
        again does nothing."""
        with LOCK:
            if self._id < 0:
                return
            self._lib.tarvo_destroy(self._id)
            self._id = -1
            for batch in self._batches:
                batch._gone()
            self._batches.clear()

    def reconnect(self, attempts: int = 1, delay: float = 0.5, max_delay: float = 8.0) -> None:
        """Connects again to the same endpoint, after the simulator restarted
        or the transport failed.

        Batches carry over with their entries and values, registered ones
        are registered again, and so are the hotkeys; the time limit stays.
        Up to `attempts` tries, about `delay` seconds apart (with jitter),
        doubling up to `max_delay`; the last failure is raised and the
        connection is left as it was.
        """
        attempts = _checks.integer(attempts, "attempts")
        delay, max_delay = _checks.real(delay, "delay"), _checks.real(max_delay, "max_delay")
        if attempts < 1:
            raise ValueError(f"attempts must be at least 1, not {attempts}")
        self._check_open()
        for attempt in range(attempts):
            try:
                with LOCK:
                    self._move(_open(self._endpoint, self._timeout))
                return
            except Error:
                if attempt + 1 == attempts:
                    raise
            # Jitter, so that many programs do not all come back at once.
            time.sleep(min(delay * 2**attempt, max_delay) * random.uniform(0.5, 1.0))

    def _move(self, handle: int) -> None:
        # Everything onto the new handle, or nothing: on a failure the new
        # connection goes and the old one stays as it was.
        old, moved = self._id, []
        try:
            self._id = handle
            for batch in self._batches:
                # Listed first: a batch that fails half-way goes back too.
                moved.append(batch)
                batch._move(handle)
            if self._hotkeys:
                self._register_hotkeys(self._hotkeys)
        except BaseException:
            for batch in moved:
                batch._move_back()
            self._id = old
            self._lib.tarvo_destroy(handle)
            raise
        for batch in moved:
            batch._moved()
        self._lib.tarvo_destroy(old)

    # ---- errors ----------------------------------------------------------------

    def _check_open(self) -> None:
        if self._id < 0:
            raise NotConnectedError("the connection is closed")

    def _error(self, what: str = "") -> Error:
        """The exception for the failure just reported. Call with LOCK held."""
        if self._id < 0:
            return NotConnectedError("the connection is closed")
        c, cid, sub = self._lib, self._id, ctypes.c_int()
        code = c.tarvo_get_last_error(cid, ctypes.byref(sub))
        message = c.tarvo_get_last_error_string(cid)
        result, position = c.tarvo_get_last_error_result(cid), c.tarvo_get_last_error_position(cid)
        # Cleared once raised, so that a later failure the library does not
        # record is never blamed on this one.
        c.tarvo_clear_last_error(cid)
        if code <= ERROR_NONE:
            return Error(f"{what}: failed" if what else "failed")
        return from_last_error(code, sub.value, message, what, result, position)

    def _check(self, result: int, what: str = "") -> int:
        if result < 0:
            raise self._error(what)
        return result

    # ---- time limit ------------------------------------------------------------

    @property
    def timeout(self) -> Optional[float]:
        """The time limit in seconds for connecting and for each wait for the
        simulator, or None for none (the default). When it runs out the call
        raises `TransportError` with ``errno.ETIMEDOUT`` (Windows: its
        WSAETIMEDOUT or ERROR_TIMEOUT) and the connection stays failed
        until `reconnect`, which connects within the same limit."""
        return self._timeout / 1000 if self._timeout else None

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        ms = _milliseconds(seconds)
        with LOCK:
            self._check_open()
            self._check(self._lib.tarvo_set_timeout(self._id, ms), "set timeout")
            self._timeout = ms

    # ---- single datarefs -----------------------------------------------------

    # get_int, get_float, get_double and the array reads: _Handle's, or
    # the compiled Handle's.

    def _read(self, kind: Kind, name: str, offset: int, length: Optional[int], out: Optional[WritableBuffer]) -> Any:
        # An array read: all of them without the compiled methods, and with
        # them every case but the common one, which they make themselves.
        if out is not None:
            return self._get_into(kind, name, offset, length, out)
        return self._get_array(kind, name, offset, length)

    def _get_into(self, kind: Kind, name: str, offset: int, length: Optional[int], out: WritableBuffer) -> int:
        # The caller's buffer, filled in place: kept short, it is the fast way.
        try:
            key = _NAMES[name]
        except TypeError:
            key = _name(name)
        at = _checks.size(offset, "offset")
        if type(out) is _array and out.typecode in kind.typecodes and length is None and out:
            # _buffers.whole spelt out: after a round trip each call on the
            # way costs about half a µs.
            target, count = out, None
        else:
            target, count = _buffers.fillable(out, kind, length)
        return self._calls.into[kind.name](self, key, target, count, at, name)

    def _get_array(self, kind: Kind, name: str, offset: int, length: Optional[int]) -> Any:
        key = _name(name)
        _checks.size(offset, "offset")
        c = self._lib
        if length is not None:
            dest = kind.new(_checks.size(length, "length"))
            getter = getattr(c, f"tarvo_get_{kind.name}_array")
            with LOCK:
                n = self._check(getter(dest, length, offset, self._id, key), name)
            return kind.values(dest, n)
        getter_new = getattr(c, f"tarvo_get_{kind.name}_array_new")
        with LOCK:
            address = getter_new(self._size_ref, offset, self._id, key)
            if not address:
                raise self._error(name)
            try:
                return kind.at(address, self._size.value)
            finally:
                c.tarvo_free(address)

    def get_string(self, name: str, offset: int = 0, length: Optional[int] = None) -> str:
        """A byte array dataref read as text, up to its first zero byte
        (UTF-8; undecodable bytes are replaced)."""
        return _buffers.text(self.get_byte_array(name, offset, length))

    def set_int(self, name: str, value: int) -> None:
        """Sets the int dataref `name`."""
        with LOCK:
            if self._set_int(self._id, _name(name), _checks.int32(value, "value")) < 0:
                raise self._error(name)

    def set_float(self, name: str, value: float) -> None:
        """Sets the float dataref `name`."""
        with LOCK:
            if self._set_float(self._id, _name(name), ctypes.c_float(_checks.float32(value, "value"))) < 0:
                raise self._error(name)

    def set_double(self, name: str, value: float) -> None:
        """Sets the double dataref `name`."""
        with LOCK:
            if self._set_double(self._id, _name(name), ctypes.c_double(_checks.real(value, "value"))) < 0:
                raise self._error(name)

    def _set_array(self, kind: Kind, setter: Any, name: str, values: Values, offset: int) -> None:
        key = _name(name)
        _checks.size(offset, "offset")
        source, n = _buffers.readable(values, kind)
        with LOCK:
            self._check(setter(self._id, key, source, n, offset), name)

    def set_float_array(self, name: str, values: Values, offset: int = 0) -> None:
        """Writes `values` into the float array dataref `name` from element
        `offset` on. A buffer of C floats is sent from its own memory."""
        self._set_array(FLOAT, self._lib.tarvo_set_float_array, name, values, offset)

    def set_int_array(self, name: str, values: Values, offset: int = 0) -> None:
        """As `set_float_array`, for an int array dataref."""
        self._set_array(INT, self._lib.tarvo_set_int_array, name, values, offset)

    def set_byte_array(self, name: str, values: Values, offset: int = 0) -> None:
        """As `set_float_array`, for a byte array dataref (bytes, bytearray
        or numbers 0 to 255)."""
        self._set_array(BYTE, self._lib.tarvo_set_byte_array, name, values, offset)

    def set_string(self, name: str, text: str, offset: int = 0, length: Optional[int] = None) -> None:
        """Writes `text` (UTF-8) into a byte array dataref from `offset` on:
        the text and one zero byte, or exactly `length` bytes, zero-padded or
        cut."""
        key = _name(name)
        data = _checks.text(text, "text")
        length = len(data) + 1 if length is None else _checks.size(length, "length")
        _checks.size(offset, "offset")
        with LOCK:
            self._check(self._lib.tarvo_set_string(self._id, key, data, length, offset), name)

    # ---- services ----------------------------------------------------------------

    def versions(self) -> Tuple[int, int, int]:
        """The three version numbers, in the order the simulator sends them
        (X-Plane's, the plugin interface's, the plugin's)."""
        cells = (ctypes.c_int(), ctypes.c_int(), ctypes.c_int())
        with LOCK:
            self._check(self._lib.tarvo_get_versions(self._id, *(ctypes.byref(x) for x in cells)), "versions")
        return cells[0].value, cells[1].value, cells[2].value

    def reload_plugins(self) -> None:
        """Makes the simulator reload its plugins."""
        with LOCK:
            self._check(self._lib.tarvo_reload_plugins(self._id), "reload plugins")

    def save_situation(self, path: str) -> None:
        """Makes the simulator save the current situation under `path` (the
        simulator's file name)."""
        with LOCK:
            self._check(self._lib.tarvo_save_situation(self._id, _checks.text(path, "path")), "save situation")

    def show_message(self, text: str, duration: float = 5.0) -> None:
        """Shows `text` on the simulator's screen for `duration` seconds."""
        data = _checks.text(text, "text")
        seconds = _checks.float32(duration, "duration")
        with LOCK:
            self._check(self._lib.tarvo_show_message(self._id, data, seconds), "show message")

    def register_hotkeys(self, codes: Sequence[int]) -> None:
        """Registers key codes with the simulator, replacing earlier ones;
        `query_hotkeys` then tells which were pressed."""
        if isinstance(codes, (str, bytes)) or not hasattr(codes, "__iter__"):
            raise TypeError(f"codes must be a sequence of integers, not {type(codes).__name__}")
        codes = [_checks.ushort(code, f"codes[{i}]") for i, code in enumerate(codes)]
        with LOCK:
            self._register_hotkeys(codes)
        self._hotkeys = codes

    def _register_hotkeys(self, codes: List[int]) -> None:
        array = (ctypes.c_ushort * len(codes))(*codes) if codes else None
        self._check(self._lib.tarvo_register_hotkeys(self._id, array, len(codes)), "register hotkeys")

    def query_hotkeys(self) -> List[bool]:
        """For each registered code, in order: whether it was pressed since
        the previous query."""
        n = len(self._hotkeys or ())
        states = (ctypes.c_ubyte * max(n, 1))()
        with LOCK:
            self._check(self._lib.tarvo_query_hotkeys(self._id, states, n), "query hotkeys")
        return [bool(s) for s in states[:n]]

    def unregister_hotkeys(self) -> None:
        """Drops the registered hotkeys."""
        with LOCK:
            self._check(self._lib.tarvo_unregister_hotkeys(self._id), "unregister hotkeys")
        self._hotkeys = None

    # ---- batches -------------------------------------------------------------------

    def getter(self) -> "Getter":
        """A new, empty batch that reads its datarefs in one exchange."""
        from ._batch import Getter

        return self._add_batch(Getter(self))

    def setter(self) -> "Setter":
        """A new, empty batch that writes its datarefs in one exchange."""
        from ._batch import Setter

        return self._add_batch(Setter(self))

    def _add_batch(self, batch: B) -> B:
        self._batches.append(batch)
        return batch


def connect(channel: str = DEFAULT_CHANNEL, *, timeout: Optional[float] = None) -> Connection:
    """Connects over the local channel `channel` (on Windows the named pipe
    ``\\\\.\\pipe\\CHANNEL``). `timeout` (seconds) limits connecting and
    becomes `Connection.timeout`."""
    return _connect(("local", channel), timeout)


def connect_tcp(host: str, port: int = DEFAULT_PORT, *, timeout: Optional[float] = None) -> Connection:
    """Connects over TCP to `host` (an IPv4 address or a host name) and
    `port`. `timeout` (seconds) limits connecting and becomes
    `Connection.timeout`."""
    port = _checks.integer(port, "port")
    if not 0 < port < 65536:
        raise ValueError(f"port must be between 1 and 65535, not {port}")
    return _connect(("tcp", host, port), timeout)


def _connect(endpoint: Endpoint, timeout: Optional[float]) -> Connection:
    milliseconds = _milliseconds(timeout)
    with LOCK:
        handle = _open(endpoint, milliseconds)
    return Connection(handle, endpoint, milliseconds)
