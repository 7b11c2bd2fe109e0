#!/usr/bin/env python3
"""Writes the seed corpus of the client reply target: valid exchanges.

Layout of an input: fragment pattern (count, sizes), operation count - 1,
the split of the peer's bytes between connections (count, lengths), one
byte per connection saying where its peer stops reading (odd) or closes
(even, not 0) - after (byte - 1) // 2 * 4 bytes of requests -, then 8
argument bytes per operation, then the peer's bytes.

Operation codes: 0-31 the object interface (31: a batch's value accessor),
32 and up the flat interface. The object connection opens first; the flat
one at the first flat operation, so its bytes follow a split.

The files named by a hash beside the seeds are what fuzzing campaigns added
to the coverage (libFuzzer -merge=1); they follow the same layout.
"""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "client_reply")
os.makedirs(out, exist_ok=True)

def i32(v): return struct.pack("<i", v)
def u32(v): return struct.pack("<I", v)
def f32(v): return struct.pack("<f", v)
def f64(v): return struct.pack("<d", v)

def seed(name, ops, reply, fragments=(), splits=(), cuts=()):
    # The target takes 8 argument bytes per operation, read in one run.
    args = b"".join(bytes(op) for op in ops)
    need = 8 * len(ops)
    if len(args) > need or len(ops) > 16:
        raise SystemExit(f"{name}: arguments too long")
    args += b"\0" * (need - len(args))
    for n in splits:
        assert n < 256
    cuts = list(cuts) + [0] * (len(splits) + 1 - len(cuts))
    data = (bytes([len(fragments)]) + bytes(fragments) + bytes([len(ops) - 1])
            + bytes([len(splits)]) + bytes(splits) + bytes(cuts) + args + reply)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

OK = b"\0"
seed("get_int", [[0, 1]], OK + i32(42))
seed("get_float", [[1, 1]], OK + f32(1.5))
seed("get_double", [[2, 2]], OK + f64(-2.25))
seed("get_float_array_into", [[3, 4, 0]], OK + i32(3) + f32(1) + f32(2) + f32(3))
seed("get_int_array_into_surplus", [[4, 2, 0]], OK + i32(4) + i32(1) + i32(2) + i32(3) + i32(4))
seed("get_byte_array_into", [[5, 8, 1]], OK + i32(3) + b"abc")
seed("get_float_array_new", [[6, 0]], OK + i32(2) + f32(7) + f32(8))
seed("get_int_array_new_empty", [[7, 0]], OK + i32(0))
seed("get_byte_array_new", [[8, 0]], OK + i32(4) + b"ab\0c")
seed("get_string", [[9, 0]], OK + i32(3) + b"abc")
seed("set_int", [[10, 1, 5, 0]], OK)
seed("set_float", [[11, 1, 5]], OK)
seed("set_double", [[12, 1, 5]], OK)
seed("set_float_array", [[13, 3, 0]], OK)
seed("set_int_array", [[14, 2, 1]], OK)
seed("set_byte_array", [[15, 5, 0]], OK)
seed("set_string", [[16, 2, 8, 0]], OK)
seed("get_versions", [[17]], OK + i32(11) + i32(12) + i32(13))
seed("reload_plugins_error", [[18]], b"\x02")
seed("save_situation", [[19, 3]], OK)
seed("show_message_invalid_duration", [[20, 1]], b"\x08")
seed("register_hotkeys", [[21, 3]], OK)
seed("query_hotkeys_short", [[22, 4]], OK + u32(2) + b"\x01\x00")
seed("query_hotkeys_surplus", [[22, 1]], OK + u32(3) + b"\x01\x01\x01")
seed("unregister_hotkeys", [[23]], OK)
seed("get_array_error_header", [[3, 4, 0], [0, 1]], b"\x04" + i32(99) + OK + i32(5))
seed("unknown_dataref_then_ok", [[0, 1], [1, 1]], b"\x02" + OK + f32(3))
# Batches: create (count, then type/name/length/offset per entry), then act.
getter = [24, 2, 0, 1, 0, 0, 3, 1, 4, 0]            # int + float array of 4
seed("getter_unregistered", [getter, [27, 0]],
     OK + i32(7) + i32(2) + f32(1) + f32(2))
seed("getter_registered", [getter, [26, 0], [27, 0], [28, 0, 1]],
     OK + i32(5) + OK + i32(7) + i32(6) + f32(1) * 6 + OK)
seed("getter_unknown_position", [getter, [27, 0]], b"\x02" + i32(1))
setter = [25, 2, 2, 1, 0, 0, 5, 1, 3, 2]            # double + byte array of 3
seed("setter_unregistered", [setter, [27, 0]], OK)
seed("setter_registered_then_destroyed", [setter, [26, 0], [27, 0], [29, 0]], OK + i32(9) + OK + OK)
seed("getter_changed_after_register", [getter, [26, 0], [28, 0, 0, 0, 1], [27, 0]],
     OK + i32(1) + OK + OK + i32(2) + OK + i32(1) + i32(1) + f32(1) + i32(1))
scalars = [24, 4, 0, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 0, 3, 0, 0]  # int, float, double, int
seed("getter_scalar_run", [scalars, [27, 0], [25, 0], [25, 0]],
     OK + i32(1) + f32(2) + f64(3) + i32(4), fragments=(3, 5))
seed("fragmented_get_versions", [[17]], OK + i32(1) + i32(2) + i32(3), fragments=(1,))
seed("fragmented_batch", [getter, [27, 0]], OK + i32(7) + i32(2) + f32(1) + f32(2), fragments=(1, 3, 2))
seed("truncated_get_double", [[2, 2]], OK + b"\x00\x00")
seed("negative_count", [[6, 0], [0, 1]], OK + i32(-5) + OK + i32(1))
# A new connection registers the registered batches again before it returns.
first = OK + i32(5)
seed("reconnect_reregisters", [getter, [26, 0], [30], [27, 0]],
     first + OK + i32(8) + OK + i32(3) + i32(1) + f32(4), splits=(len(first),))
seed("reconnect_reregistration_fails", [getter, [26, 0], [30], [0, 1]],
     first + b"\x02" + i32(0) + OK + i32(6), splits=(len(first),))

# A batch's value accessors after an execution. Kinds: 0-3 int (set, get,
# reference, const reference), 4-7 float, 8-11 double, 12-14 float array
# (set, copy, pointer), 15-17 int array, 18-20 byte array, 21-23 text.
every = [24, 6, 0, 1, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 3, 1, 2, 0, 4, 1, 2, 0, 5, 1, 3, 0]
every_reply = (OK + i32(1) + f32(2) + f64(3) + i32(2) + f32(4) + f32(5) + i32(2) + i32(6) + i32(7)
               + i32(3) + b"abc")
def access(kind, id, count=0, offset=0, value=0): return [31, 0, kind, id, count, offset, value]
seed("getter_accessors_scalars", [every, [27, 0]] + [access(k, k // 4) for k in range(12)], every_reply)
seed("getter_accessors_arrays", [every, [27, 0]]
     + [access(k, 3 + (k - 12) // 3, k % 3, k % 2) for k in range(12, 21)]
     + [access(21, 5, 0, 1, 7), access(22, 5, 0, 1), access(23, 5, 0, 2)], every_reply)
seed("getter_accessors_refused", [getter, [27, 0], access(5, 0), access(1, 2), access(14, 1, 0, 4),
                                  access(13, 1, 9, 3)],
     OK + i32(7) + i32(2) + f32(1) + f32(2))
seed("setter_accessors", [setter, access(8, 0, 0, 0, 9), access(21, 1, 0, 0, 5), access(18, 1, 2, 1, 7),
                          access(20, 1, 0, 2), [27, 0]], OK)

# The flat interface: the object connection takes no bytes (split 0).
F = 32
flat_getter = [F + 12, 0, 2, 0, 1, 0, 0, 3, 1, 4, 0]   # int + float array of 4
flat_setter = [F + 12, 1, 2, 2, 1, 0, 0, 5, 1, 3, 2]   # double + byte array of 3
def flat(name, ops, reply, **kw): seed(name, ops, reply, splits=(0,) + tuple(kw.pop("splits", ())), **kw)
flat("flat_get_scalars", [[F, 0, 1], [F, 1, 1], [F, 2, 2]], OK + i32(5) + OK + f32(1.5) + OK + f64(2))
flat("flat_get_arrays", [[F + 1, 0, 4, 0, 1], [F + 1, 1, 1, 0, 1], [F + 1, 2, 8, 1, 0]],
     OK + i32(2) + f32(1) + f32(2) + OK + i32(2) + i32(1) + i32(2) + OK + i32(3) + b"abc")
flat("flat_get_new_arrays", [[F + 2, 0, 0, 1], [F + 2, 1, 0, 1], [F + 2, 2, 0, 1]],
     OK + i32(1) + f32(1) + OK + i32(0) + OK + i32(2) + b"ab")
flat("flat_setters", [[F + 3, 0, 1, 7], [F + 3, 1, 1, 7], [F + 3, 2, 1, 7], [F + 4, 0, 3, 0], [F + 4, 1, 2, 1],
                      [F + 4, 2, 5, 0], [F + 5, 2, 8, 0]], OK * 7)
flat("flat_services", [[F + 6, 0], [F + 7, 0], [F + 7, 1, 3], [F + 7, 2, 1, 4], [F + 8, 0, 3], [F + 8, 1, 4],
                       [F + 8, 2]],
     OK + i32(1) + i32(2) + i32(3) + b"\x02" + OK + OK + OK + OK + u32(2) + b"\x01\x00" + OK)
flat("flat_disconnect_reconnect", [[F, 0, 1], [F + 9, 0], [F, 0, 1], [F + 10, 0], [F + 10, 0], [F, 0, 1]],
     OK + i32(1) + OK + i32(2), splits=(5,))
flat("flat_destroy_connection", [flat_getter, [F + 11, 0], [F + 14, 0, 2], [F, 0, 1]], OK + i32(3), splits=(0,))
flat_access = lambda kind, id, count=0, offset=0, value=0: [F + 13, 0, 0, kind, id, count, offset, value]
flat("flat_getter", [flat_getter, [F + 16, 0], [F + 19, 0], flat_access(1, 0), flat_access(13, 1),
                     flat_access(14, 1, 0, 1), flat_access(2, 0), flat_access(3, 0), flat_access(5, 0),
                     flat_access(1, 2), [F + 20, 0], [F + 17, 0], [F + 21, 0], [F + 22, 0], [F + 14, 1]],
     OK + i32(5) + OK + i32(7) + i32(2) + f32(1) + f32(2) + OK)
flat("flat_setter", [flat_setter, flat_access(8, 0, 0, 0, 9), flat_access(10, 0), flat_access(11, 0),
                     flat_access(21, 1, 0, 0, 5), flat_access(22, 1), flat_access(22, 1, 0, 3),
                     flat_access(18, 1, 2, 1, 7), flat_access(19, 1), flat_access(20, 1, 0, 2),
                     [F + 15, 0, 4, 1, 2, 0], flat_access(15, 2, 1), flat_access(16, 2), flat_access(17, 2),
                     [F + 19, 0], [F + 18, 0]], OK)
flat("flat_registered_batch_reconnects", [flat_getter, [F + 16, 0], [F + 9, 0], [F + 10, 0], [F + 19, 0], [F + 23, 0]],
     OK + i32(5) + OK + i32(8) + OK + i32(1) + i32(1) + f32(4) + OK, splits=(5,))

# The peer stops reading (odd) or closes (even) after some bytes: sends fail.
seed("peer_stops_reading", [[0, 1], [1, 1]], OK + i32(1), cuts=(1,))
seed("peer_closes", [[0, 1], [17]], OK + i32(1), cuts=(2,))
seed("peer_stops_mid_request", [[10, 2, 1, 0], [0, 1]], OK, cuts=(1 + 2 * 2,))
seed("peer_closes_mid_batch", [getter, [27, 0], [29, 0]], OK, cuts=(2 + 2 * 3,))
seed("peer_stops_after_registration", [getter, [26, 0], [27, 0], [0, 1]], OK + i32(5) + OK + i32(1),
     cuts=(1 + 2 * 12,))
flat("flat_peer_closes", [[F, 0, 1], [F + 3, 0, 1, 1], [F + 6, 0]], OK + i32(1), cuts=(0, 2 + 2 * 3))
flat("flat_batch_peer_stops", [flat_getter, [F + 19, 0], [F + 16, 0], [F + 23, 0]], OK, cuts=(0, 1 + 2 * 4))
