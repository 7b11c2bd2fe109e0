"""The process-wide lock (the compiled module's, else threading.RLock):
reentrant, exclusive, given back only by its owner, interruptible while it
waits; and taken by every hot call."""

import array
import signal
import threading

import pytest

import tarvo
from tarvo import _library

LOCK = _library.LOCK
Lock = type(LOCK)
# Long enough for a thread that is not kept out to get through, on a busy
# machine too; a waiting thread waits however long this is.
A_WHILE = 0.05


class Holder:
    """Another thread that takes lock and keeps it until let go."""

    def __init__(self, lock):
        self.holding = threading.Event()
        self.go = threading.Event()
        self.thread = threading.Thread(target=self._hold, args=(lock,), daemon=True)
        self.thread.start()
        assert self.holding.wait(10)

    def _hold(self, lock):
        with lock:
            self.holding.set()
            self.go.wait(30)

    def let_go(self):
        self.go.set()
        self.thread.join(10)
        assert not self.thread.is_alive()


def in_thread(work):
    """Runs work in a new thread: the thread, and the list that gets its
    result or exception."""
    ended = []

    def run():
        try:
            ended.append(work())
        except BaseException as e:  # judged by the caller
            ended.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, ended


def taken_and_given_back(lock):
    """Whether another thread can take lock now, and give it back."""
    def take():
        lock.acquire()
        lock.release()
        return True

    thread, ended = in_thread(take)
    thread.join(10)
    return ended == [True]


def test_the_package_lock_is_the_compiled_one_where_the_calls_are():
    from tarvo import _calls

    compiled = _calls.of(_library.load()).compiled
    assert (type(LOCK).__module__ == "tarvo._speedups") == compiled


def taken_and_given_back_soon(lock):
    """Whether another thread takes lock within a while; if not, it takes
    and gives it back once it can."""
    thread, ended = in_thread(lambda: lock.acquire() and lock.release())
    thread.join(A_WHILE)
    return not thread.is_alive()


def test_one_thread_takes_it_again_and_gives_back_as_often():
    lock = Lock()
    assert lock.acquire() is True
    with lock:
        with lock:
            pass
        # Still its own: another thread is kept out.
        assert not taken_and_given_back_soon(lock)
    lock.release()
    with pytest.raises(RuntimeError, match="un-acquired"):
        lock.release()
    assert taken_and_given_back(lock)


def test_another_thread_waits_until_it_is_given_back():
    lock = Lock()
    order = []

    def take():
        with lock:
            order.append("taken")

    holder = Holder(lock)
    thread, ended = in_thread(take)
    thread.join(A_WHILE)
    assert thread.is_alive() and order == []
    order.append("given back")
    holder.let_go()
    thread.join(10)
    assert order == ["given back", "taken"] and ended == [None]


def test_only_its_owner_gives_it_back():
    lock = Lock()
    with lock:
        thread, ended = in_thread(lock.release)
        thread.join(10)
        assert len(ended) == 1 and isinstance(ended[0], RuntimeError), ended
        # Still held: the failed release changed nothing.
        assert not taken_and_given_back_soon(lock)
    assert taken_and_given_back(lock)


class Interrupted(Exception):
    pass


def wait_for(call):
    call()


# The line of wait_for that waits: the handler raises only there, so that a
# signal that comes before the wait cannot end the test early.
WAITING_LINE = wait_for.__code__.co_firstlineno + 1


def interrupt_while_waiting(call):
    """Calls call on this (the main) thread, sending it SIGUSR1 until the
    handler, in the wait, raises."""
    def handler(signum, frame):
        while frame is not None:
            if frame.f_code is wait_for.__code__:
                if frame.f_lineno == WAITING_LINE:
                    raise Interrupted
                return
            frame = frame.f_back

    main, stop = threading.get_ident(), threading.Event()

    def send():
        while not stop.wait(0.005):
            signal.pthread_kill(main, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    sender = threading.Thread(target=send, daemon=True)
    try:
        sender.start()
        with pytest.raises(Interrupted):
            wait_for(call)
    finally:
        stop.set()
        sender.join(10)
        signal.signal(signal.SIGUSR1, previous)


def test_a_signal_ends_a_wait_for_it_and_leaves_it_untaken():
    lock = Lock()
    holder = Holder(lock)
    try:
        interrupt_while_waiting(lock.acquire)
        # Not taken by the wait: nothing to give back.
        with pytest.raises(RuntimeError):
            lock.release()
    finally:
        holder.let_go()
    assert taken_and_given_back(lock)


# Every call that takes the lock itself: its method, a name the stand-in
# has, the other arguments, and the result.
HOT = [
    ("get_int", "py/int", lambda: {}, 7),
    ("get_float", "py/float", lambda: {}, 1.5),
    ("get_double", "py/double", lambda: {}, 2.25),
    ("get_float_array", "py/floats", lambda: {"out": array.array("f", [0.0] * 6)}, 6),
    ("get_int_array", "py/ints", lambda: {"offset": 1, "length": 2, "out": array.array("i", [0] * 4)}, 2),
    ("get_byte_array", "py/bytes", lambda: {"out": bytearray(12)}, 12),
]
hot_calls = pytest.mark.parametrize("method, name, arguments, result", HOT, ids=[case[0] for case in HOT])


def call(conn, method, name, arguments):
    return getattr(conn, method)(name, **arguments())


@hot_calls
def test_a_hot_call_waits_for_the_package_lock(conn, method, name, arguments, result):
    holder = Holder(LOCK)
    try:
        thread, ended = in_thread(lambda: call(conn, method, name, arguments))
        thread.join(A_WHILE)
        assert thread.is_alive() and ended == []
    finally:
        holder.let_go()
    thread.join(10)
    assert ended == [result]


@hot_calls
def test_a_signal_ends_a_hot_call_waiting_for_the_package_lock(conn, method, name, arguments, result):
    holder = Holder(LOCK)
    try:
        interrupt_while_waiting(lambda: call(conn, method, name, arguments))
        with pytest.raises(RuntimeError):
            LOCK.release()
    finally:
        holder.let_go()
    assert call(conn, method, name, arguments) == result
    assert taken_and_given_back(LOCK)


@hot_calls
def test_a_failed_hot_call_reads_its_error_under_the_package_lock(conn, method, name, arguments, result):
    # Another thread that tries to take the lock while the error is read is
    # kept out until the call is done: no flat call of its own can replace
    # the error before it is read.
    made, kept_out = conn._error, []

    def error(what):
        kept_out.append(not taken_and_given_back_soon(LOCK))
        return made(what)

    conn._error = error
    with pytest.raises(tarvo.ProtocolError, match="^py/none: tarvo::ProtocolException: unknown dataref$"):
        call(conn, method, "py/none", arguments)
    assert kept_out == [True]
    del conn._error
    assert taken_and_given_back(LOCK)
    assert call(conn, method, name, arguments) == result
