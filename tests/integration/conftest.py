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

    def make(*args, **kw):
        sim = Simulator(list(args), log_path=str(tmp_path / f"sim{len(started)}.log"), **kw).start()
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


# ---- slow tests ---------------------------------------------------------------
# Long runs that produce figures (the soak, the full accept-queue stall) are
# marked slow and skipped unless asked for: pytest --run-slow, or
# FEEDGATE_RUN_SLOW=1 in the environment.

def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", default=False, help="also run tests marked slow")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long run for figures, not part of CI")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow") or os.environ.get("FEEDGATE_RUN_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow: run with --run-slow or FEEDGATE_RUN_SLOW=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)
