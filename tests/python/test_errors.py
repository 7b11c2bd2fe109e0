"""Every failure kind arrives as its exception, built from the last error."""

import errno
import os
import socket
import warnings
import time

import pytest

import tarvo
from standin import unique_channel


@pytest.fixture
def refusing_port():
    """A loopback port that nothing listens on: bound, never listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.mark.parametrize("call, result", [
    (lambda c: c.get_int("py/none"), tarvo.ProtocolError.UNKNOWN_DATAREF),
    (lambda c: c.get_float("py/int"), tarvo.ProtocolError.INVALID_TYPE),
    (lambda c: c.get_float_array("py/floats", 7), tarvo.ProtocolError.INVALID_OFFSET),
    (lambda c: c.set_int_array("py/ints", [1, 2, 3], 4), tarvo.ProtocolError.INVALID_LENGTH),
    (lambda c: c.set_int("py/readonly", 2), tarvo.ProtocolError.OTHER_ERROR),
    (lambda c: c.show_message("hi", -1.0), tarvo.ProtocolError.INVALID_DURATION),
    (lambda c: c.save_situation("/etc/passwd"), tarvo.ProtocolError.OTHER_ERROR),
])
def test_refusals_are_protocol_errors_and_leave_the_connection_usable(conn, call, result):
    with pytest.raises(tarvo.ProtocolError) as caught:
        call(conn)
    e = caught.value
    assert isinstance(e, tarvo.Error)
    assert (e.code, e.sub_code, e.result, e.position) == (tarvo.ERROR_PROTOCOL, result, result, None)
    assert "tarvo::ProtocolException" in e.message and str(e) == e.message
    assert conn.get_int("py/int") == 7


def test_the_name_is_in_the_message(conn):
    with pytest.raises(tarvo.ProtocolError, match=r"^py/none: tarvo::ProtocolException: unknown dataref$"):
        conn.get_int("py/none")


@pytest.mark.parametrize("missing_at", [0, 2])
def test_a_refused_batch_entry_gives_its_position(conn, missing_at):
    batch = conn.getter()
    for k in range(3):
        if k == missing_at:
            batch.add_double("py/missing")
        else:
            batch.add_int("py/int")
    for step in (batch.execute, batch.register):
        with pytest.raises(tarvo.ProtocolError) as caught:
            step()
        assert caught.value.result == tarvo.ProtocolError.UNKNOWN_DATAREF
        assert caught.value.position == missing_at
    assert not batch.registered
    # The position comes from the library, not from the message's text.
    error = tarvo.ProtocolError("execute: refused (# 3)", tarvo.ERROR_PROTOCOL, 2)
    assert (error.result, error.position) == (2, None)


def test_io_error_is_a_deprecated_name_of_transport_error():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tarvo.IOError is tarvo.TransportError
    assert [w.category for w in caught] == [DeprecationWarning]
    assert "TransportError" in str(caught[0].message)
    # Not among the names a star import brings, where it would hide the built-in.
    assert "IOError" not in tarvo.__all__ and "TransportError" in tarvo.__all__


def test_a_broken_transport_is_a_transport_error_until_reconnect(conn, standin):
    standin.stop()
    with pytest.raises(tarvo.TransportError) as caught:
        conn.get_int("py/int")
    e = caught.value
    assert e.code == tarvo.ERROR_IO and e.errno in (errno.ECONNRESET, errno.EPIPE)
    assert e.errno == e.sub_code and "tarvo::IOException" in e.message
    # An OSError as Python's own are, with errno and strerror.
    assert isinstance(e, OSError) and isinstance(e, tarvo.Error)
    assert e.strerror == os.strerror(e.errno) and str(e) == f"{e.message} ({e.strerror})"
    # The stream stays failed: the same error again, not a read out of step.
    with pytest.raises(tarvo.TransportError):
        conn.versions()


def test_a_failed_connect_says_why(refusing_port):
    name = unique_channel()
    with pytest.raises(tarvo.TransportError) as caught:
        tarvo.connect(name)
    e = caught.value
    assert e.errno == errno.ECONNREFUSED
    assert e.message == f'cannot connect to the local channel "{name}": tarvo::IOException: error code=111'
    with pytest.raises(tarvo.TransportError, match=f"^cannot connect to 127.0.0.1:{refusing_port}: ") as caught:
        tarvo.connect_tcp("127.0.0.1", refusing_port)
    assert caught.value.errno == errno.ECONNREFUSED
    # A refused argument, not a system error.
    with pytest.raises(tarvo.Error) as caught:
        tarvo.connect("")
    assert caught.value.code == tarvo.ERROR_OTHER


def test_a_closed_connection_is_not_connected(standin):
    conn = tarvo.connect(standin.channel)
    batch = conn.getter()
    entry = batch.add_int("py/int")
    conn.close()
    conn.close()
    for call in (lambda: conn.get_int("py/int"), conn.versions, lambda: conn.getter(), conn.reconnect):
        with pytest.raises(tarvo.NotConnectedError):
            call()
    # Its batches went with it.
    assert batch.closed
    for call in (batch.execute, lambda: entry.value):
        with pytest.raises(tarvo.Error, match="closed"):
            call()


def test_wrong_entry_type_and_index(conn):
    batch = conn.getter()
    ints = batch.add_int("py/int")
    # Entries made by hand for positions the batch does not have as such.
    with pytest.raises(tarvo.TypeMismatchError) as caught:
        tarvo.FloatEntry(batch, ints.index, "py/int").value
    assert caught.value.code == tarvo.ERROR_TYPE_MISMATCH
    assert "tarvo::TypeMismatchException" in caught.value.message
    with pytest.raises(tarvo.InvalidIDError) as caught:
        tarvo.IntEntry(batch, 5, "py/int").value
    assert caught.value.code == tarvo.ERROR_INVALID_ID



def test_a_stalled_simulator_times_out_and_reconnect_recovers(standin):
    with tarvo.connect(standin.channel, timeout=0.3) as c:
        batch = c.getter()
        entry = batch.add_int("py/int")
        batch.register()
        standin.say("stall")
        standin.expect("stalled")
        started = time.monotonic()
        with pytest.raises(tarvo.TransportError) as caught:
            c.get_int("py/int")
        waited = time.monotonic() - started
        assert caught.value.errno == errno.ETIMEDOUT
        assert 0.25 < waited < 3
        standin.say("resume")
        standin.expect("answering")
        # The reply that came late can no longer be read in step.
        with pytest.raises(tarvo.TransportError):
            batch.execute()
        c.reconnect()
        assert c.timeout == 0.3
        batch.execute()
        assert entry.value == 7


class FullBacklog:
    """A listener that never accepts, its backlog filled by clients of our
    own: a connect to it waits (locally for room, over TCP for an answer to
    its handshake that never comes)."""

    def __init__(self, local):
        family = socket.AF_UNIX if local else socket.AF_INET
        self.channel = unique_channel()
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind("\0" + self.channel if local else ("127.0.0.1", 0))
        self.listener.listen(0)
        address = self.listener.getsockname()
        self.port = None if local else address[1]
        self.fillers, full = [], False
        for i in range(16):
            filler = socket.socket(family, socket.SOCK_STREAM)
            filler.setblocking(False)
            self.fillers.append(filler)
            result = filler.connect_ex(address)
            # Locally until one of ours finds no room; over TCP a backlog of
            # 0 holds one connection, and handshakes beyond go unanswered.
            full = result == errno.EAGAIN if local else i == 3
            if full:
                break
        assert full, "the backlog did not fill"

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


@pytest.mark.parametrize("local", [True, False], ids=["local", "tcp"])
def test_connecting_is_bounded_by_the_timeout(local):
    backlog = FullBacklog(local)
    try:
        started = time.monotonic()
        with pytest.raises(tarvo.TransportError) as caught:
            if local:
                tarvo.connect(backlog.channel, timeout=0.3)
            else:
                tarvo.connect_tcp("127.0.0.1", backlog.port, timeout=0.3)
        waited = time.monotonic() - started
    finally:
        backlog.close()
    assert caught.value.errno == errno.ETIMEDOUT and isinstance(caught.value, OSError)
    assert caught.value.message.startswith("cannot connect to ")
    # It waited for the limit, and gave up soon after it.
    assert 0.25 < waited < 5
