"""The defaults: the local channel "tarvo" (this test holds CTest's lock on
that name)."""

import tarvo
from standin import StandIn


def test_connect_without_arguments_opens_the_channel_tarvo(tmp_path):
    sim = StandIn(tmp_path / "situations", channel=tarvo.DEFAULT_CHANNEL).start()
    try:
        with tarvo.connect() as c:
            assert c.endpoint == "local:tarvo"
            assert c.get_int("py/int") == 7
    finally:
        sim.stop()
