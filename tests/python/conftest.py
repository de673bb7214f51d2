import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python", "viro", "host")

# The module imports the host application's modules config, smote and VIRO_Fit as
# top-level names; the stand-ins here play that part.
sys.path.insert(0, HOST)
sys.path.insert(0, HERE)


@pytest.fixture(scope="session")
def viro():
    import VIRO_Train

    return VIRO_Train


def run_python(code, extra_path=(), env=None):
    """Runs `code` in a fresh interpreter whose path starts with `extra_path` and then
    the stand-in host modules; returns the completed process."""
    path = list(extra_path) + [HOST, HERE]
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(path + [full_env.get("PYTHONPATH", "")])
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=300)


@pytest.fixture
def service(viro, monkeypatch):
    """A fake cleaning service on a free loopback port, which config points at."""
    from fake_service import FakeCleaningService

    fake = FakeCleaningService()
    monkeypatch.setattr(viro.config, "_CLEAN_IP", fake.address)
    yield fake
    fake.stop()
