"""One lock per process keeps two threads from ever being inside the flat
interface at once."""

import threading
import time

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


def test_a_connection_collected_during_a_call_is_closed_without_a_deadlock(standin):
    import gc

    def forgotten():
        c = tarvo.connect(standin.channel)
        c.getter()  # a cycle: only the collector frees the connection
        return c._id

    handle = forgotten()
    done = threading.Event()

    def collect():
        # As when a collection starts inside a call that holds the lock.
        with _library.LOCK:
            gc.collect()
        done.set()

    threading.Thread(target=collect, daemon=True).start()
    assert done.wait(10)
    # Its handle was destroyed: nothing is recorded for it any more.
    assert _library.load().handle.tarvo_get_last_error(handle, None) == -1
