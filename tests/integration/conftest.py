"""Shared fixtures for the end-to-end tests: the built feedgate, the local
platform simulator and real encoders, all inside the private network
namespace that scripts/test (scripts/netns-run) makes."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "zelvo-sim"))
sys.path.insert(0, HERE)

from bridge import Bridge, free_port  # noqa: E402
from simclient import Simulator  # noqa: E402


@pytest.fixture
def sim_factory(tmp_path):
    started = []

    def make(*args):
        sim = Simulator(list(args), log_path=str(tmp_path / f"sim{len(started)}.log")).start()
        started.append(sim)
        return sim

    yield make
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(sim_factory):
    return sim_factory()


@pytest.fixture
def bridge_factory(tmp_path):
    started = []

    def make(*args, **kw):
        b = Bridge(list(args), log_dir=str(tmp_path), index=len(started), **kw)
        started.append(b)
        return b

    yield make
    for b in started:
        b.kill()
