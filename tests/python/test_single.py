"""Single datarefs and the simulator's services, against the stand-in."""

import array
import json
import subprocess
import sys
from pathlib import Path

import pytest

import tarvo


def test_scalars_read_and_write_the_store(conn, standin):
    assert conn.get_int("py/int") == 7
    assert conn.get_float("py/float") == 1.5
    assert conn.get_double("py/double") == 2.25
    conn.set_int("py/int", -123456)
    conn.set_float("py/float", 0.25)
    conn.set_double("py/double", 1.0 / 3.0)
    assert float(standin.value("py/int")) == -123456
    assert float(standin.value("py/float")) == 0.25
    assert conn.get_int("py/int") == -123456
    assert conn.get_float("py/float") == 0.25
    # A double keeps every bit; the stand-in's console prints only 6 digits.
    assert conn.get_double("py/double") == 1.0 / 3.0


@pytest.mark.parametrize("getter, name, offset, length, expected", [
    ("get_float_array", "py/floats", 0, None, [0.5, 1, 1.5, 2, 2.5, 3]),
    ("get_float_array", "py/floats", 4, None, [2.5, 3]),
    ("get_float_array", "py/floats", 1, 2, [1, 1.5]),
    ("get_float_array", "py/floats", 3, 100, [2, 2.5, 3]),
    ("get_float_array", "py/floats", 6, None, []),
    ("get_int_array", "py/ints", 0, None, [10, 20, 30, 40, 50]),
    ("get_int_array", "py/ints", 2, 2, [30, 40]),
    ("get_int_array", "py/ints", 1, 0, []),
    ("get_byte_array", "py/bytes", 0, None, b"N172SP\0\0\0\0\0\0"),
    ("get_byte_array", "py/bytes", 4, 2, b"SP"),
])
def test_array_getters_return_their_elements(conn, getter, name, offset, length, expected):
    assert getattr(conn, getter)(name, offset, length) == expected


def test_array_getters_fill_the_callers_buffer_in_place(conn):
    floats = array.array("f", [9.0] * 8)
    assert conn.get_float_array("py/floats", 2, out=floats) == 4
    assert floats.tolist() == [1.5, 2, 2.5, 3, 9, 9, 9, 9]

    ints = array.array("i", [0] * 2)
    assert conn.get_int_array("py/ints", 1, out=ints) == 2
    assert ints.tolist() == [20, 30]

    # A window into a larger buffer: only the window changes, so the
    # library wrote into the caller's memory rather than into a copy.
    whole = bytearray(b"-" * 10)
    assert conn.get_byte_array("py/bytes", out=memoryview(whole)[2:6]) == 4
    assert whole == b"--N172----"

    # length narrows what is read into a bigger buffer.
    floats = array.array("f", [9.0] * 4)
    assert conn.get_float_array("py/floats", length=1, out=floats) == 1
    assert floats.tolist() == [0.5, 9, 9, 9]


@pytest.mark.parametrize("out, error", [
    (array.array("d", [0.0] * 4), TypeError),       # doubles are no floats
    (array.array("i", [0] * 4), TypeError),         # nor are ints
    (bytes(16), TypeError),                         # read-only
    (memoryview(bytearray(32)).cast("f")[::2], ValueError),  # not contiguous
])
def test_unfit_buffers_are_refused_before_any_request(conn, out, error):
    with pytest.raises(error):
        conn.get_float_array("py/floats", out=out)


def test_a_length_beyond_the_buffer_is_refused(conn):
    with pytest.raises(ValueError):
        conn.get_float_array("py/floats", length=5, out=array.array("f", [0.0] * 4))
    with pytest.raises(ValueError):
        conn.get_float_array("py/floats", offset=-1)


def test_array_setters_write_from_offset_on(conn, standin):
    conn.set_float_array("py/floats", [7.5, 8.5], offset=1)
    assert conn.get_float_array("py/floats") == [0.5, 7.5, 8.5, 2, 2.5, 3]
    # A buffer of the right type is sent from its own memory.
    conn.set_float_array("py/floats", array.array("f", [-1.0]), offset=5)
    assert float(standin.value("py/floats", 5)) == -1.0
    conn.set_int_array("py/ints", (1, 2, 3))
    conn.set_int_array("py/ints", array.array("i", [-9]), offset=4)
    assert conn.get_int_array("py/ints") == [1, 2, 3, 40, -9]
    conn.set_byte_array("py/bytes", b"D-E", offset=0)
    conn.set_byte_array("py/bytes", bytearray(b"!"), offset=11)
    conn.set_byte_array("py/bytes", [65, 66], offset=9)
    assert conn.get_byte_array("py/bytes") == b"D-E2SP\0\0\0AB!"
    # Nothing to write is no request at all, and no error.
    conn.set_float_array("py/floats", [])


def test_strings(conn, standin):
    assert conn.get_string("py/bytes") == "N172SP"
    assert conn.get_string("py/bytes", 4) == "SP"
    conn.set_string("py/bytes", "D-EK")
    assert standin.value("py/bytes") == '"D-EK"'
    assert conn.get_byte_array("py/bytes", 0, 7) == b"D-EK\0P\0"
    # With a length: exactly that many bytes, padded or cut.
    conn.set_string("py/bytes", "ABCDEFGHIJKLMNOP", length=12)
    assert conn.get_byte_array("py/bytes") == b"ABCDEFGHIJKL"
    conn.set_string("py/bytes", "XY", offset=2, length=10)
    assert conn.get_byte_array("py/bytes") == b"ABXY" + bytes(8)
    conn.set_string("py/bytes", "Zürich")
    assert conn.get_string("py/bytes") == "Zürich"
    with pytest.raises(ValueError):
        conn.set_string("py/bytes", "a\0b")


def test_services(conn, standin):
    assert conn.versions() == (12100, 410, 1)
    conn.reload_plugins()
    standin.expect("reload")
    conn.show_message("Hello from Python", 2.5)
    standin.expect("Hello from Python")
    conn.save_situation("flights/one.json")
    saved = json.loads((standin.situations / "flights" / "one.json").read_text())
    entries = saved["datarefs"] if isinstance(saved, dict) else saved
    assert {"name": "py/int", "type": "int", "writable": True, "value": 7} in entries


def test_hotkeys(conn, standin):
    conn.register_hotkeys([0x41, 0x42, 0x43])
    assert conn.query_hotkeys() == [False, False, False]
    standin.say("press 67")
    standin.say("press 65")
    standin.say("get py/int")
    standin.expect("py/int")  # the presses before it are done
    assert conn.query_hotkeys() == [True, False, True]
    assert conn.query_hotkeys() == [False, False, False]
    conn.unregister_hotkeys()
    assert conn.query_hotkeys() == []


def test_connect_tcp(standin):
    with tarvo.connect_tcp("127.0.0.1", standin.port) as c:
        assert c.get_int("py/int") == 7
        assert c.endpoint == f"tcp:127.0.0.1:{standin.port}"
    assert c.closed
    with pytest.raises(ValueError):
        tarvo.connect_tcp("127.0.0.1", 0)


def test_the_time_limit(standin):
    with tarvo.connect_tcp("127.0.0.1", standin.port, timeout=2.5) as c:
        assert c.timeout == 2.5
        assert c.get_int("py/int") == 7
        c.timeout = None
        assert c.timeout is None
        c.timeout = 0.0001  # rounded up to a millisecond, never to "no limit"
        assert c.timeout == 0.001
        for wrong in (-1, float("nan"), float("inf"), 1e7):
            with pytest.raises(ValueError):
                c.timeout = wrong
        assert c.timeout == 0.001


def test_the_example_runs(tmp_path):
    from standin import StandIn

    # The stand-in's own datarefs, which the example reads.
    sim = StandIn(tmp_path / "situations", datarefs=None).start()
    try:
        example = Path(__file__).resolve().parents[2] / "examples" / "python_example.py"
        out = subprocess.run([sys.executable, str(example), "--channel", sim.channel], capture_output=True,
                             text=True, timeout=60)
    finally:
        sim.stop()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # The aircraft moves from the moment the stand-in starts: the latitude is
    # checked near the start, not to the digit.
    latitude, tail = lines[0].split(", ")
    assert latitude.startswith("latitude ") and abs(float(latitude.split()[1]) - 47.449888) < 1e-3, lines[0]
    assert tail == "tail number N172SP"
    assert lines[1] == "autopilot altitude set to 12000 ft"
    assert [line.split(":")[0] for line in lines[2:5]] == ["tick 0", "tick 1", "tick 2"]
    assert lines[5:] == ["throttles set to full",
                         "as expected: sim/no/such/dataref: tarvo::ProtocolException: unknown dataref"]
