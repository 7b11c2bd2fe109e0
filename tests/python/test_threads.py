"""One turn per process keeps two threads from ever being inside the flat
interface at once, and every path gives it back."""

import array
import dis
import gc
import os
import queue
import signal
import sys
import threading
import time

import pytest

import tarvo
from tarvo import _library


class Watch:
    """Stands in for the loaded library: counts the threads inside it at
    once, and lingers in each call so that an overlap cannot go unseen."""

    def __init__(self, library):
        self.library = library
        self.inside = 0
        self.most = 0
        self.count = threading.Lock()

    def __getattr__(self, name):
        function = getattr(self.library, name)

        def call(*args):
            with self.count:
                self.inside += 1
                self.most = max(self.most, self.inside)
            time.sleep(0.0005)
            try:
                return function(*args)
            finally:
                with self.count:
                    self.inside -= 1

        return call


def hammer(work, threads=6):
    errors = []

    def run(k):
        try:
            work(k)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors, errors


def test_calls_from_many_threads_take_turns(standin):
    watch = Watch(_library.load().handle)
    conns = [tarvo.connect(standin.channel) for _ in range(6)]
    shared = tarvo.connect(standin.channel)
    batch = shared.getter()
    entry = batch.add_int("py/int")
    for c in conns + [shared]:
        c._lib = watch
    batch._lib = watch
    entry._read = getattr(watch, "tarvo_multi_get_int")
    try:
        def work(k):
            for _ in range(20):
                assert conns[k].get_int("py/int") == 7
                assert conns[k].get_float_array("py/floats", 1, 2) == [1, 1.5]
                # One batch of one connection, shared by every thread.
                batch.execute()
                assert entry.value == 7
        hammer(work)
    finally:
        for c in conns + [shared]:
            c.close()
    assert watch.most == 1


def test_the_watch_sees_threads_that_take_no_lock(standin):
    # Without the lock the same work overlaps: the check above can fail.
    watch = Watch(_library.load().handle)
    with tarvo.connect(standin.channel):
        hammer(lambda k: [watch.tarvo_get_last_error(-1, None) for _ in range(20)])
    assert watch.most > 1


def test_threads_on_their_own_connections_get_their_own_answers(standin):
    def work(k):
        with tarvo.connect_tcp("127.0.0.1", standin.port) as c:
            g = c.getter()
            e = g.add_int_array("py/ints", 1, k % 5)
            g.register()
            for _ in range(200):
                g.execute()
                assert e.value == [10 * (k % 5 + 1)]
                assert c.get_double("py/double") == 2.25
    hammer(work, threads=8)


def held():
    """Whether a turn is taken; a turn is taken and given back to find out."""
    try:
        with _library.LOCK_IF_FREE:
            # One token only: a second turn now is never free.
            with pytest.raises(queue.Empty):
                with _library.LOCK_IF_FREE:
                    pass
        return False
    except queue.Empty:
        return True


def destroyed(handle):
    # Nothing is recorded for a handle that is gone.
    with _library.LOCK:
        return _library.load().handle.tarvo_get_last_error(handle, None) == -1


def forgotten(standin):
    c = tarvo.connect(standin.channel)
    c.getter()  # a cycle: only the collector frees the connection
    return c._id


def test_a_connection_collected_inside_a_turn_is_closed_in_the_next_one(standin):
    other = tarvo.connect(standin.channel)
    handle = forgotten(standin)
    done, early = threading.Event(), []

    def collect():
        # As when a collection starts inside a call that holds the turn.
        with _library.LOCK:
            gc.collect()
            early.append(_library.load().handle.tarvo_get_last_error(handle, None) == -1)
        done.set()

    threading.Thread(target=collect, daemon=True).start()
    assert done.wait(10), "the collector waited for the turn its own thread holds"
    assert early == [False]
    assert not held()
    # Closing takes the next turn, and closes what was left (connecting
    # would too, but may be given the same handle).
    other.close()
    assert destroyed(handle)


def test_a_connection_collected_outside_a_turn_is_closed_at_once(standin):
    handle = forgotten(standin)
    gc.collect()
    assert destroyed(handle)
    assert not held()


# Each kind of call, as a function of a connection and its getter batch.
CALLS = {
    "get_int": lambda c, b, e: c.get_int("py/int"),
    "get_float_array into a buffer": lambda c, b, e: c.get_float_array("py/floats", out=array.array("f", [0.0] * 3)),
    "set_int": lambda c, b, e: c.set_int("py/int", 7),
    "execute": lambda c, b, e: b.execute(),
    "entry value": lambda c, b, e: e.value,
    "a failing call": lambda c, b, e: c.get_int("py/no-such-dataref"),
}


PACKAGE = os.path.dirname(tarvo.__file__)


def ours(frame):
    return frame is not None and frame.f_code.co_filename.startswith(PACKAGE)


class Interrupt:
    """Raises KeyboardInterrupt at the n-th place in the package's own code
    where the interpreter runs a signal's handler: on entering a function,
    on a jump back, and as each call returns (a C call too, such as the one
    that takes a turn). Used once for every such place that a call passes."""

    def __init__(self, n):
        self.n = n
        self.fired = None

    def _place(self, where):
        self.n -= 1
        if self.n == 0:
            self.fired = where
            raise KeyboardInterrupt

    def trace(self, frame, event, arg):
        if event == "call":
            if not (ours(frame) or ours(frame.f_back)):
                return None
            if ours(frame):
                frame.f_trace_opcodes = True
                self._place(("entering", frame.f_code.co_name))
        elif event == "return" and ours(frame.f_back):
            self._place(("returning from", frame.f_code.co_name))
        elif event == "opcode" and ours(frame):
            if dis.opname[frame.f_code.co_code[frame.f_lasti]] == "JUMP_BACKWARD":
                self._place(("jumping back in", frame.f_code.co_name))
        return self.trace

    def profile(self, frame, event, arg):
        if event == "c_return" and ours(frame):
            self._place(("returning from", getattr(arg, "__qualname__", repr(arg)), "in", frame.f_code.co_name))

    def __enter__(self):
        sys.setprofile(self.profile)
        sys.settrace(self.trace)

    def __exit__(self, *exc):
        sys.settrace(None)
        sys.setprofile(None)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_an_interrupt_at_any_instruction_gives_the_turn_back(standin, call):
    with tarvo.connect(standin.channel) as c:
        b = c.getter()
        e = b.add_int("py/int")
        b.register()
        b.execute()
        n = 0
        while True:
            n += 1
            interrupt = Interrupt(n)
            try:
                with interrupt:
                    call(c, b, e)
            except (KeyboardInterrupt, tarvo.Error):
                pass
            lost = held()
            if lost:
                _library._TOKENS.put(None)  # so that the test can end
            assert not lost, f"the turn was not given back after an interrupt {interrupt.fired}"
            if not interrupt.fired:
                break
        assert n > 2
        # And the connection goes on.
        assert c.get_int("py/int") == 7


def test_an_interrupt_while_waiting_for_a_turn_takes_none(standin):
    taken, sent = threading.Event(), threading.Event()
    main = threading.get_ident()

    def hold():
        with _library.LOCK:
            taken.set()
            # Before or while the main thread waits for the turn: either
            # way it must come back without one.
            signal.pthread_kill(main, signal.SIGINT)
            sent.wait(10)

    holder = threading.Thread(target=hold, daemon=True)
    # The signal may come while starting or waiting for the holder, or
    # while waiting for the turn.
    with pytest.raises(KeyboardInterrupt):
        holder.start()
        taken.wait(10)
        with _library.LOCK:
            pytest.fail("took a turn that another thread held")
    sent.set()
    holder.join(10)
    assert not holder.is_alive()
    assert not held()
