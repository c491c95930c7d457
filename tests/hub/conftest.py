# SPDX-License-Identifier: MIT

import pytest

from hubtest import Hub, Sim


@pytest.fixture
def sim():
    s = Sim(adapters=2)
    yield s
    s.close()


@pytest.fixture
def hub_of():
    """Starts hubs (Hub(sim, ...) arguments); each is stopped afterwards and
    must have ended cleanly."""
    hubs = []

    def start(*args, **kwargs):
        hubs.append(Hub(*args, **kwargs))
        return hubs[-1]

    yield start
    for h in hubs:
        if not h.stopped:
            assert h.stop() == 0
