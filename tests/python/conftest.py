import pytest

from helpers import FakeCleaningService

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
