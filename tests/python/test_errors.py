"""Every failure kind arrives as its exception, built from the last error."""

import errno
import socket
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


def test_a_refused_batch_entry_gives_its_position(conn):
    batch = conn.getter()
    batch.add_int("py/int")
    batch.add_float("py/float")
    batch.add_double("py/missing")
    for step in (batch.execute, batch.register):
        with pytest.raises(tarvo.ProtocolError) as caught:
            step()
        assert caught.value.result == tarvo.ProtocolError.UNKNOWN_DATAREF
        assert caught.value.position == 2
    assert not batch.registered


def test_a_broken_transport_is_an_io_error_until_reconnect(conn, standin):
    standin.stop()
    with pytest.raises(tarvo.IOError) as caught:
        conn.get_int("py/int")
    e = caught.value
    assert e.code == tarvo.ERROR_IO and e.errno in (errno.ECONNRESET, errno.EPIPE)
    assert e.errno == e.sub_code and "tarvo::IOException" in e.message
    assert str(e).endswith(f"({__import__('os').strerror(e.errno)})")
    # The stream stays failed: the same error again, not a read out of step.
    with pytest.raises(tarvo.IOError):
        conn.versions()


def test_a_failed_connect_says_why(refusing_port):
    name = unique_channel()
    with pytest.raises(tarvo.IOError) as caught:
        tarvo.connect(name)
    e = caught.value
    assert e.errno == errno.ECONNREFUSED
    assert e.message == f'cannot connect to the local channel "{name}": tarvo::IOException: error code=111'
    with pytest.raises(tarvo.IOError, match=f"^cannot connect to 127.0.0.1:{refusing_port}: ") as caught:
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
        with pytest.raises(tarvo.IOError) as caught:
            c.get_int("py/int")
        waited = time.monotonic() - started
        assert caught.value.errno == errno.ETIMEDOUT
        assert 0.25 < waited < 3
        standin.say("resume")
        standin.expect("answering")
        # The reply that came late can no longer be read in step.
        with pytest.raises(tarvo.IOError):
            batch.execute()
        c.reconnect()
        assert c.timeout == 0.3
        batch.execute()
        assert entry.value == 7
