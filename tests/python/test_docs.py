"""The README and the pages under docs/: every link between them reaches its page and
heading, and no sample output shows a path of the machine it was run on."""
import os
import re

import pytest

from helpers import ROOT

PAGES = ["README.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs"))
    if name.endswith(".md"))

LINK = re.compile(r"\]\(([^)\s]+)\)")
# a build machine's own folders; sample output shows /home/you/... instead
MACHINE_PATH = re.compile(r"(?<![\w.~])/(?:root|work|tmp)/")


def read(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def anchors(page):
    """The anchors GitHub gives the page's headings: lower case, punctuation dropped,
    blanks as hyphens."""
    found, in_code = set(), False
    for line in read(page).splitlines():
        if line.startswith("```"):
            in_code = not in_code
        heading = re.match(r"#+ (.*)", line)
        if heading and not in_code:
            text = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
            found.add(text.replace(" ", "-"))
    return found


@pytest.mark.parametrize("page", PAGES)
def test_every_link_reaches_its_page_and_heading(page):
    broken = []
    for target in LINK.findall(read(page)):
        if re.match(r"[a-z]+:", target):
            continue  # another site
        path, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(os.path.join(ROOT, linked)):
            broken.append(target)
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            broken.append(target)
    assert broken == []


@pytest.mark.parametrize("page", PAGES)
def test_no_machine_path_in_the_page(page):
    assert [line for line in read(page).splitlines() if MACHINE_PATH.search(line)] == []


def test_every_page_is_in_the_index():
    index = read(os.path.join("docs", "README.md"))
    listed = set(re.findall(r"\]\(([\w-]+\.md)\)", index))
    assert listed == {os.path.basename(page) for page in PAGES if page.startswith("docs")
                      and page != os.path.join("docs", "README.md")}
