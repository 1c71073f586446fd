import pytest

from harness import run


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    """The first Wine start builds the prefix and talks about it; do that
    before any test reads a Windows run's output."""
    run.boot_wine()
