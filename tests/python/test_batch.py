"""Batches: entries, registration, execution, reconnecting."""

import array
from pathlib import Path

import pytest

import tarvo


def test_getter_reads_every_type_in_one_execute(conn, standin):
    g = conn.getter()
    i, f, d = g.add_int("py/int"), g.add_float("py/float"), g.add_double("py/double")
    fa, ia = g.add_float_array("py/floats", 3, 2), g.add_int_array("py/ints", 5)
    ba, s = g.add_byte_array("py/bytes", 4), g.add_string("py/bytes", 12)
    assert [e.index for e in g] == list(range(7)) and len(g) == 7
    assert g.entries == (i, f, d, fa, ia, ba, s)
    g.register()
    assert g.registered
    g.execute()
    assert (i.value, f.value, d.value) == (7, 1.5, 2.25)
    assert fa.value == [1.5, 2, 2.5] and ia.value == [10, 20, 30, 40, 50]
    assert ba.value == b"N172" and s.value == "N172SP"
    assert g[i] == 7 and g[s] == "N172SP"
    # New values reach the batch only with the next execute.
    standin.say("set py/int 99")
    standin.say("set py/floats 4.5 3")
    standin.value("py/int")
    assert i.value == 7
    g.execute()
    assert i.value == 99 and fa.value == [1.5, 4.5, 2.5]


def test_unregistered_and_unregistered_again(conn):
    g = conn.getter()
    e = g.add_int("py/int")
    g.execute()
    assert e.value == 7
    g.register()
    g.unregister()
    assert not g.registered
    g.execute()
    assert e.value == 7


def test_setter_writes_every_type_in_one_execute(conn, standin):
    s = conn.setter()
    i, d = s.add_int("py/int"), s.add_double("py/double")
    fa, name = s.add_float_array("py/floats", 2, 4), s.add_string("py/bytes", 12)
    s.register()
    i.value = 42
    s[d] = -0.5
    fa.value = array.array("f", [6.5, 7.5])
    name.value = "D-EFGH"
    s.execute()
    assert conn.get_int("py/int") == 42 and conn.get_double("py/double") == -0.5
    assert conn.get_float_array("py/floats") == [0.5, 1, 1.5, 2, 6.5, 7.5]
    assert standin.value("py/bytes") == '"D-EFGH"'
    # A shorter text clears what the longer one left.
    name.value = "AB"
    s.execute()
    assert conn.get_byte_array("py/bytes") == b"AB" + bytes(10)
    with pytest.raises(ValueError):
        fa.value = [1, 2, 3]
    with pytest.raises(ValueError):
        name.value = "X" * 13


def test_array_entry_fills_the_callers_buffer(conn):
    g = conn.getter()
    fa = g.add_float_array("py/floats", 6)
    g.execute()
    whole = array.array("f", [0.0] * 6)
    window = memoryview(whole)[1:4]
    assert fa.read_into(window, offset=2) == 3
    assert whole.tolist() == [0, 1.5, 2, 2.5, 0, 0]
    assert fa.read_into(array.array("f", [0.0] * 2), offset=6) == 0


def test_entries_belong_to_their_batch(conn):
    a, b = conn.getter(), conn.getter()
    entry = a.add_int("py/int")
    with pytest.raises(KeyError):
        b[entry]
    with pytest.raises(KeyError):
        a[0]


def test_close(conn):
    with conn.getter() as g:
        e = g.add_int("py/int")
        g.register()
        g.execute()
    assert g.closed and not g.registered
    g.close()
    with pytest.raises(tarvo.Error, match="closed"):
        e.value
    # The connection goes on.
    assert conn.get_int("py/int") == 7


@pytest.mark.parametrize("via", ["local", "tcp"])
def test_reconnect_after_the_standin_restarts_registers_batches_again(standin, via):
    connect = {"local": lambda: tarvo.connect(standin.channel),
               "tcp": lambda: tarvo.connect_tcp("127.0.0.1", standin.port)}[via]
    with connect() as c:
        g, s = c.getter(), c.setter()
        gi, gs = g.add_int("py/int"), g.add_string("py/bytes", 12)
        si = s.add_float("py/float")
        g.register()
        s.register()
        g.execute()
        si.value = 3.75
        c.register_hotkeys([5])
        standin.restart()
        with pytest.raises(tarvo.TransportError):
            g.execute()
        c.reconnect(attempts=5, delay=0.05)
        # Values and registrations came along.
        assert gi.value == 7 and si.value == 3.75 and g.registered
        standin.say("set py/int 8")
        standin.value("py/int")
        g.execute()
        s.execute()
        assert gi.value == 8 and gs.value == "N172SP"
        assert float(standin.value("py/float")) == 3.75
        standin.say("press 5")
        standin.value("py/int")
        assert c.query_hotkeys() == [True]


def test_a_failed_reconnect_leaves_the_connection_as_it_was(standin):
    with tarvo.connect(standin.channel) as c:
        g = c.getter()
        e = g.add_int("py/int")
        g.execute()
        standin.stop()
        with pytest.raises(tarvo.TransportError):
            c.reconnect(attempts=2, delay=0.01)
        assert not c.closed and e.value == 7
        standin.start()
        c.reconnect()
        g.execute()
        assert e.value == 7


def test_a_1000_entry_batch(conn):
    g = conn.getter()
    entries = [g.add_int("py/int") if k % 2 else g.add_float_array("py/floats", 2, 1) for k in range(1000)]
    g.register()
    g.execute()
    assert all(e.value == (7 if k % 2 else [1, 1.5]) for k, e in enumerate(entries))


def test_values_stay_right_when_the_batch_grows(conn, standin):
    # Each add moves the batch's values; entries read from the new place.
    g = conn.getter()
    first = g.add_int("py/int")
    g.execute()
    assert first.value == 7
    more = [g.add_double("py/double") for _ in range(50)]
    standin.say("set py/int 11")
    standin.value("py/int")
    g.execute()
    assert first.value == 11 and all(e.value == 2.25 for e in more)
    s = conn.setter()
    a = s.add_int("py/int")
    a.value = 5
    b = s.add_float("py/float")  # drops the values set so far
    assert a.value == 0
    a.value, b.value = 6, 0.75
    s.execute()
    assert conn.get_int("py/int") == 6 and conn.get_float("py/float") == 0.75


def test_reconnect_after_the_standin_drops_its_clients(conn, standin):
    g = conn.getter()
    e = g.add_double("py/double")
    g.register()
    standin.say("drop")
    standin.expect("dropped")
    with pytest.raises(tarvo.TransportError):
        g.execute()
    conn.reconnect()
    g.execute()
    assert e.value == 2.25 and g.registered


def test_values_reads_every_entry_at_once(conn, standin):
    g = conn.getter()
    entries = [g.add_int("py/int"), g.add_double("py/double"), g.add_string("py/bytes", 12),
               g.add_float_array("py/floats", 3, 2), g.add_float("py/float"), g.add_byte_array("py/bytes", 3),
               g.add_int_array("py/ints", 0), g.add_int_array("py/ints", 2, 3), g.add_double("py/double")]
    g.execute()
    expected = [7, 2.25, "N172SP", [1.5, 2, 2.5], 1.5, b"N17", [], [40, 50], 2.25]
    assert g.values() == expected == [e.value for e in entries]
    # After the next execute, and after the batch grew.
    standin.say("set py/int -3")
    standin.value("py/int")
    g.execute()
    assert g.values()[0] == -3
    g.add_int("py/int")
    g.execute()
    assert g.values() == [-3] + expected[1:] + [-3]
    assert conn.getter().values() == []
    # Scalars alone, the quickest way.
    scalars = conn.getter()
    scalars.add_float("py/float")
    scalars.add_double("py/double")
    scalars.add_int("py/int")
    scalars.add_double("py/double")
    scalars.execute()
    assert scalars.values() == [1.5, 2.25, -3, 2.25] == [e.value for e in scalars]
    g.close()
    with pytest.raises(tarvo.Error, match="closed"):
        g.values()


def test_a_refused_registration_on_reconnect_leaves_everything_as_it_was(standin, tmp_path):
    with tarvo.connect(standin.channel) as c:
        first, second = c.getter(), c.getter()
        a = first.add_int("py/int")
        b = second.add_int_array("py/ints", 2)
        first.register()
        second.register()
        first.execute()
        second.execute()
        # The simulator comes back without one of the datarefs.
        fewer = tmp_path / "fewer.json"
        fewer.write_text('[{"name": "py/int", "type": "int", "writable": true, "value": 7}]')
        standin.datarefs = fewer
        standin.restart()
        with pytest.raises(tarvo.ProtocolError) as caught:
            c.reconnect()
        assert caught.value.result == tarvo.ProtocolError.UNKNOWN_DATAREF
        assert (a.value, b.value) == (7, [10, 20])
        with pytest.raises(tarvo.TransportError):
            first.execute()
        standin.datarefs = Path(__file__).resolve().parent / "datarefs.json"
        standin.restart()
        c.reconnect()
        first.execute()
        second.execute()
        assert (a.value, b.value) == (7, [10, 20])
