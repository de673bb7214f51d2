import sys

import pytest

from helpers import FakeCleaningService

# The names viro's trainer wraps in the module (and the example smote's generator).
WRAPPED_NAMES = ("np", "requests", "VIRO", "cur_viro")


@pytest.fixture(scope="module", autouse=True)
def module_as_loaded():
    """viro's trainer wraps names of the module for the rest of its process; every test
    module starts from the module as it was loaded and leaves it so, whatever the order
    the test modules run in."""
    import smote as host_smote
    import VIRO_Train

    saved = {name: getattr(VIRO_Train, name) for name in WRAPPED_NAMES}
    saved_random = host_smote.random
    yield
    for name, value in saved.items():
        setattr(VIRO_Train, name, value)
    host_smote.random = saved_random
    trainer = sys.modules.get("viro.training.trainer")
    if trainer is not None:
        trainer._module = None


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
