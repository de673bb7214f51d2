"""Data never becomes markup or a formula: point names that read as mathtext are drawn
as text in the report (which leaves no folder when it fails), and score CSV cells that
a spreadsheet would run as formulas are written as text."""
import os

import numpy as np
import pytest

import model_files
from helpers import T0
from viro.cli import main
from viro.history.store import HistoryStore
from viro.monitoring import report, score_csv

NAMES = ("PUMP$\\foo$", '=HYPERLINK("http://example.invalid","x")', "@SUM(A1)", "-5",
         "+B", "$x^2$")
SPAN = ["--from", "2021-03-01 00:00:00", "--to", "2021-03-01 05:00:00"]


@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    """A store of the names above, six hours a minute apart, and a model of them."""
    folder = tmp_path_factory.mktemp("names")
    history = str(folder / "history.sqlite")
    minutes = np.arange(6 * 60)
    with HistoryStore(history) as store, store.writer() as writer:
        for k, name in enumerate(NAMES):
            writer.add(name, T0 + 60 * minutes, 5 + np.sin(minutes / (7.0 + k)))
    return history, model_files.write(folder, model_files.contents(NAMES))


def test_a_report_draws_names_as_text(scored, tmp_path, capsys):
    history, model = scored
    folder = tmp_path / "report"
    assert main(["report", model, *SPAN, "--history", history, "-o", str(folder)]) == 0, \
        capsys.readouterr().err
    page = (folder / "index.html").read_text()
    assert "PUMP$\\foo$" in page and "$x^2$" in page


def test_a_failed_report_leaves_no_folder(scored, tmp_path, monkeypatch):
    history, model = scored

    def fails(*args):
        raise ValueError("drawing failed")

    monkeypatch.setattr(report.figures, "timeline", fails)
    folder = tmp_path / "never" / "report"
    with pytest.raises(ValueError, match="drawing failed"):
        main(["report", model, *SPAN, "--history", history, "-o", str(folder)])
    assert not os.path.exists(tmp_path / "never" / "report")


@pytest.mark.parametrize("text, cell", [
    ("=1+2", "'=1+2"),
    ('=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"'),
    ("+B", "'+B"), ("-B", "'-B"), ("@SUM(A1)", "'@SUM(A1)"), ("\tA", "'\tA"),
    ("-5", "-5"), ("+1.5e3", "+1.5e3"), ("-.5", "-.5"),   # numbers stay as they are
    ("A-1", "A-1"), ("A=B", "A=B"), ("a,b", '"a,b"'),
    ("-", "'-"), ("=", "'="),
])
def test_score_csv_text_cells_are_never_formulas(text, cell):
    assert score_csv._quoted(text) == cell


def test_score_csv_writes_names_as_text_and_numbers_as_they_are(scored, tmp_path, capsys):
    history, model = scored
    out = tmp_path / "scores.csv"
    assert main(["score", model, *SPAN, "--history", history, "-o", str(out)]) == 0, \
        capsys.readouterr().err
    lines = out.read_text().splitlines()
    header = lines[0]
    assert header.startswith('time,PUMP$\\foo$,PUMP$\\foo$:estimate,')
    assert ',"\'=HYPERLINK(""http://example.invalid"",""x"")",' in header
    assert ",'@SUM(A1),'@SUM(A1):estimate," in header
    assert ",-5,'-5:estimate,'-5:residual,'-5:state," in header
    assert ",'+B,'+B:estimate," in header
    # value cells are numbers, negative ones too, never escaped
    for line in lines[1:]:
        assert "'" not in line.split(",")[2]
