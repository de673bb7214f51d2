import signal

import pytest

from helpers import FakeCleaningService


def pytest_configure(config):
    # A shell without job control starts a background job with Ctrl-C ignored, and the
    # processes the tests start would inherit that. The tests send Ctrl-C to them as a
    # terminal would to a command in its foreground, so they start with it as there.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)

@pytest.fixture(scope="session")
def viro():
    import VIRO_Train

    return VIRO_Train


@pytest.fixture(scope="session")
def demo_history(tmp_path_factory):
    """A history store holding the demo plant (read-only for the tests that share it)."""
    from viro.history import demo
    from viro.history.store import HistoryStore

    path = str(tmp_path_factory.mktemp("demo") / "history.sqlite")
    with HistoryStore(path) as store:
        demo.write(store)
    return path


@pytest.fixture
def service(viro, monkeypatch):
    """A fake cleaning service on a free loopback port, which config points at."""
    fake = FakeCleaningService()
    monkeypatch.setattr(viro.config, "_CLEAN_IP", fake.address)
    yield fake
    fake.stop()
