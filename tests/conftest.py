import pytest


@pytest.fixture
def env():
    """A fresh host environment for the test, with its own event bus."""
    from kestrix.environment import Environment

    saved = Environment._env
    environment = Environment()
    yield environment
    Environment._env = saved
