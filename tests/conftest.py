import subprocess
import sys

import pytest

from tessaril import BuildContext, InMemoryTraceSink, NullBackend


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter; returns the finished process."""

    def run(code, timeout=60, env=None):
        return subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env
        )

    return run


@pytest.fixture
def sink():
    return InMemoryTraceSink()


@pytest.fixture
def ctx(sink):
    """A context recording into `sink`."""
    return BuildContext(NullBackend.cpu(), sink)
