import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from standin import StandIn  # noqa: E402

import tarvo  # noqa: E402


@pytest.fixture
def standin(tmp_path):
    sim = StandIn(tmp_path / "situations").start()
    yield sim
    sim.stop()


@pytest.fixture
def conn(standin):
    with tarvo.connect(standin.channel) as c:
        yield c
