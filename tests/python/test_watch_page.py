"""The live page of `viro watch --http` in a real headless browser (Debian's chromium
driven by Playwright): a new episode shows within two cycles of its data arriving, an
acknowledgement after a click, the data-stopped notice, names from data as text, and
the token taken once from the address's fragment."""
import os
import shutil
import subprocess
import time

import pytest
from playwright.sync_api import sync_playwright

from helpers import demo_at, feed, free_port, refused, trained_demo_model, viro_process
from viro.history import demo, times
from viro.monitoring.watch import state

EVERY = 2            # seconds between the watcher's cycles
POLL = 1             # seconds between the page's looks at /api/state at that cycle
NAME = '<b>demo<b> & "co" <img src=x>'   # a model file's name that is markup if shown as such
TOKEN = "a-token-of-enough-length-0123456789"
SHOTS = os.environ.get("VIRO_SCREENSHOTS")  # a folder to keep the screenshots in


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    folder = tmp_path_factory.mktemp("page")
    _, path, _ = trained_demo_model(folder)
    named = os.path.join(str(folder), NAME + ".model.json")
    shutil.copy(path, named)
    return named


@pytest.fixture
def browser():
    if not os.path.exists("/usr/bin/chromium"):
        pytest.skip("no chromium here: scripts/bootstrap.sh installs Debian's chromium "
                    "with the test extras; it could not be installed on this machine")
    # The browser is not the project's program: a sanitizer run's preloaded runtime and
    # options are not for it.
    env = {name: value for name, value in os.environ.items()
           if name != "LD_PRELOAD" and not name.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
    with sync_playwright() as playwright:
        launched = playwright.chromium.launch(executable_path="/usr/bin/chromium",
                                              headless=True, args=["--no-sandbox"], env=env)
        yield launched
        launched.close()


def watching(store, model, port, *options):
    """`viro watch --http` on 127.0.0.1:port; the test ends it."""
    return viro_process("watch", model, "--history", store, "--every", EVERY, "--start",
                        times.format(demo_at(72)), "--http", "127.0.0.1:%d" % port, *options,
                        stdout=subprocess.DEVNULL)


def listening(process, port):
    """Waits (at most a minute) for the watcher to listen; fails if it ended first."""
    for _ in range(600):
        if process.poll() is not None:
            pytest.fail("viro watch ended: %s" % process.communicate()[1])
        if not refused("127.0.0.1:%d" % port):
            return
        time.sleep(0.1)
    pytest.fail("viro watch did not listen within a minute")


def ended(process):
    process.terminate()
    try:
        return process.communicate(timeout=10)[1]
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[1]


def shot(page, tmp_path, name):
    folder = SHOTS or str(tmp_path)
    page.screenshot(path=os.path.join(folder, name + ".png"), full_page=True)


def test_a_new_episode_shows_within_two_cycles_and_its_acknowledgement_after_a_click(
        browser, model_path, tmp_path):
    history = demo.monitoring_history()
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(70), demo_at(74))
    port = free_port()
    process = watching(store, model_path, port)
    try:
        listening(process, port)
        page = browser.new_page(viewport={"width": 1280, "height": 900})
        page.goto("http://127.0.0.1:%d/" % port)
        section = page.locator("section.model")
        section.wait_for(timeout=30_000)   # the watcher's start and first cycle
        # the name is shown as text: no element made of it
        assert section.locator("h2").inner_text() == NAME
        assert section.locator("h2 b, h2 img").count() == 0
        assert section.locator("tr.episode.open").count() == 0
        assert section.locator("tr[data-point]").count() == len(demo.monitoring_history())
        shot(page, tmp_path, "watch-before")

        feed(store, history, demo_at(74), demo_at(80))   # the winding's bias begins at hour 76
        opened = section.locator("tr.episode.open", has_text=demo.WINDINGS[0])
        opened.wait_for(timeout=(2 * EVERY + POLL + 1) * 1000)
        assert "acknowledge" in opened.inner_text()
        shot(page, tmp_path, "watch-episode")

        opened.get_by_role("button", name="acknowledge").click()
        opened.get_by_text("acknowledged ").wait_for(timeout=10_000)
        episode = opened.get_attribute("data-episode")
        connection = state.connect(store)
        try:
            kept = connection.execute("SELECT time FROM watch_ack WHERE episode = ?",
                                      (episode,)).fetchone()
        finally:
            connection.close()
        assert kept is not None and opened.inner_text().find(kept[0]) >= 0

        # nothing more comes: after 3 cycles the page says the data stopped
        assert section.locator(".stale").count() == 0
        section.locator(".stale").wait_for(timeout=(3 * EVERY + 2 * POLL + 2) * 1000)
        shot(page, tmp_path, "watch-stale")
    finally:
        errors = ended(process)
    assert "Traceback" not in errors, errors


@pytest.mark.parametrize("address_end, shows_data", [("#token=" + TOKEN, True), ("", False)])
def test_the_page_takes_the_token_once_from_its_fragment(browser, model_path, tmp_path,
                                                          address_end, shows_data):
    history = demo.monitoring_history()
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(70), demo_at(74))
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    port = free_port()
    process = watching(store, model_path, port, "--token-file", str(token_file))
    try:
        listening(process, port)
        page = browser.new_page()
        page.goto("http://127.0.0.1:%d/%s" % (port, address_end))
        if shows_data:
            page.locator("section.model").wait_for(timeout=30_000)
            assert TOKEN not in page.url   # gone from the address bar
            page.reload()                  # kept for the tab
            page.locator("section.model").wait_for(timeout=10_000)
        else:
            page.get_by_text("asks for its token").wait_for(timeout=30_000)
            assert page.locator("section.model").count() == 0
    finally:
        errors = ended(process)
    assert "Traceback" not in errors, errors
