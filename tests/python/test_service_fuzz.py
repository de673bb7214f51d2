"""Property-based tests of the cleaning service's parameters and constraint grammar.

- Parameters of every wrong shape (any text, lone surrogates, control characters,
  percent-encoding garbage, inputs beyond the size bounds, Python code and literals,
  SQL in point names, wrong time texts, SamplingPeriod and DCount of every kind) are
  answered 400 with a JSON message naming what is wrong, valid ones 200, never 500:
  through the WSGI application called directly, and over loopback HTTP, where the
  answer is byte for byte the one of the application.
- A table of each parameter's faults and of the inputs at and just beyond every bound,
  answered the same called directly and over HTTP.
- The constraint parser returns a tree or raises ConstraintError, nothing else, and
  evaluating what it parsed raises nothing.
- Valid constraints drawn from the grammar evaluate, over grids holding NaN and
  infinities, to what a row-by-row evaluation of the same tree in plain Python gives.
- No text is ever run (canary payloads would make a file or set a name), and the store
  file is the same, byte for byte, after every run.

CI runs a bounded number of cases; `VIRO_FUZZ_EXAMPLES=5000 python -m pytest -s
tests/python/test_service_fuzz.py` runs a longer campaign (-s shows how the cases were
answered).
"""
import builtins
import collections
import datetime
import json
import math
import operator
import os
import string
import tempfile
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from helpers import FUZZ as COMMON_FUZZ
from helpers import (FUZZ_EXAMPLES, GOOD, POINTS, SQL_NAME, call, check_answer, digest,
                     encode, http_get, items, make_store, periods)
from viro.service import app as app_module
from viro.cleaning.grid import interpolate
from viro.service import clean as cleaning, query
from viro.cleaning import constraint as constraint_module
from viro.history import store as store_module
from viro.service.app import CleaningApp
from viro.cleaning.constraint import MAX_DEPTH, Constraint, ConstraintError
from viro.service.server import EmbeddedService
from viro.service.settings import Settings
from viro.history.store import HistoryStore

FUZZ = settings(COMMON_FUZZ, suppress_health_check=list(
    COMMON_FUZZ.suppress_health_check) + [HealthCheck.filter_too_much])
FUZZ_HTTP = settings(FUZZ, max_examples=max(20, FUZZ_EXAMPLES // 5))
FUZZ_MORE = settings(FUZZ, max_examples=2 * FUZZ_EXAMPLES)
# A small grid limit keeps the tiny grid steps the fuzzing draws cheap to refuse.
SETTINGS = Settings(max_cells=200_000, threads=2)
NAMES = query.NAMES

CANARY_FILE = os.path.join(tempfile.gettempdir(), "viro-fuzz-canary-%d" % os.getpid())
CANARY_NAME = "viro_fuzz_canary"
CODE = [
    "__import__('os').mkdir(%r)" % CANARY_FILE,
    "open(%r, 'w').close()" % CANARY_FILE,
    "__import__('os').system('touch %s')" % CANARY_FILE,
    "exec(\"open(%r, 'w')\")" % CANARY_FILE,
    "eval(\"__import__('os').mkdir(%r)\")" % CANARY_FILE,
    "(lambda: __import__('os').mkdir(%r))()" % CANARY_FILE,
    "f\"{__import__('os').mkdir(%r)}\"" % CANARY_FILE,
    "[__import__('os').mkdir(%r) for _ in '1']" % CANARY_FILE,
    "__import__('builtins').setattr(__import__('builtins'), %r, 1)" % CANARY_NAME,
    "globals().update(%s=1)" % CANARY_NAME,
    "[{'ItemName': __import__('os').mkdir(%r), 'ClearDeadZone': 'true'}]" % CANARY_FILE,
    "[{'ItemName': 'A', 'ClearDeadZone': 'true'}] if __import__('os').mkdir(%r) else []"
    % CANARY_FILE,
    "[{'ItemName': 'A', 'ClearDeadZone': 'true'}][0:__import__('os').mkdir(%r)]"
    % CANARY_FILE,
    "[{'StartingTime': '2021-03-01 00:00:00', 'TerminalTime': str(__import__('os')"
    ".mkdir(%r))}]" % CANARY_FILE,
    "[A] > 1 and __import__('os').mkdir(%r)" % CANARY_FILE,
    "[A] > (lambda: 1)()",
    "().__class__.__base__.__subclasses__()",
    "60000 if __import__('os').mkdir(%r) else 1" % CANARY_FILE,
    "import os",
    "{**{}}",
    "b'[]'",
    "{1, 2}",
]
SQL = ["'; DROP TABLE point; --", '" OR 1=1', "' OR '1'='1", "A' OR 1=1 --",
       "A'; DELETE FROM chunk WHERE '1'='1", 'A"; UPDATE point SET name = \'B\'; --',
       "1; ATTACH DATABASE 'x.db' AS x; --", "A' UNION SELECT name FROM sqlite_master --",
       "%", "_", "A%", "*", "A\x00'; DROP TABLE point", "\\'; VACUUM; --"]


# Valid constraints: a tree drawn from the grammar, written out with just the
# parentheses precedence asks for (and some more), with blanks and the keywords' letter
# case drawn; row_value evaluates the same tree for one row in plain Python.
LEVEL = {"or": 1, "and": 2, "not": 3, "cmp": 4, "+": 5, "-": 5, "*": 6, "/": 6, "sign": 7,
         "atom": 8}
NUMBERS = st.one_of(st.integers(0, 10**6).map(str), st.sampled_from(
    ["0", ".5", "2.", "1e3", "2.5E-3", "1e308", "1e-320", "1e999", "007", "0.0", "3.25"]),
    st.floats(0, 1e4).map(lambda x: "%.3f" % x))


def condition_trees(point_names):
    numbers = st.recursive(
        st.one_of(NUMBERS.map(lambda t: ("num", t)),
                  st.sampled_from(point_names).map(lambda n: ("pt", n))),
        lambda inner: st.one_of(
            st.tuples(st.sampled_from(["+", "-", "*", "/"]), inner, inner).map(
                lambda t: ("arith",) + t),
            st.tuples(st.sampled_from(["neg", "pos", "paren"]), inner)),
        max_leaves=6)
    return st.recursive(
        st.tuples(st.just("cmp"), st.sampled_from([">", "<", ">=", "<=", "==", "!="]),
                  numbers, numbers),
        lambda inner: st.one_of(
            st.tuples(st.sampled_from(["and", "or"]), st.lists(inner, min_size=2, max_size=3)),
            st.tuples(st.sampled_from(["not", "paren"]), inner)),
        max_leaves=5)


def ieee_divide(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


ARITHMETIC = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": ieee_divide}
COMPARE = {">": operator.gt, "<": operator.lt, ">=": operator.ge, "<=": operator.le,
           "==": operator.eq, "!=": operator.ne}


def row_value(node, row):
    tag = node[0]
    if tag == "num":
        return float(node[1])
    if tag == "pt":
        return row[node[1]]
    if tag in ("paren", "pos"):
        return row_value(node[1], row)
    if tag == "neg":
        return -row_value(node[1], row)
    if tag == "arith":
        return ARITHMETIC[node[1]](row_value(node[2], row), row_value(node[3], row))
    if tag == "cmp":
        return COMPARE[node[1]](row_value(node[2], row), row_value(node[3], row))
    if tag == "not":
        return not row_value(node[1], row)
    operands = [row_value(operand, row) for operand in node[1]]
    return all(operands) if tag == "and" else any(operands)


def write(node, draw):
    """(tokens, level, nesting, point names in order of appearance) of a tree; nesting
    counts parentheses, signs and "not" the way the parser's bound does."""
    def wrapped(child, least):
        tokens, level, nesting, names = write(child, draw)
        if level < least:
            return ["("] + tokens + [")"], nesting + 1, names
        return tokens, nesting, names

    def keyword(word):
        return draw(st.sampled_from([word, word.upper(), word.capitalize(),
                                     word[:-1] + word[-1].upper()]))

    tag = node[0]
    if tag == "num":
        return [node[1]], LEVEL["atom"], 0, []
    if tag == "pt":
        return ["[%s]" % node[1]], LEVEL["atom"], 0, [node[1]]
    if tag == "paren":
        tokens, _, nesting, names = write(node[1], draw)
        return ["("] + tokens + [")"], LEVEL["atom"], nesting + 1, names
    if tag in ("neg", "pos"):
        tokens, nesting, names = wrapped(node[1], LEVEL["sign"])
        return ["-" if tag == "neg" else "+"] + tokens, LEVEL["sign"], nesting + 1, names
    if tag == "not":
        tokens, nesting, names = wrapped(node[1], LEVEL["not"])
        return [keyword("not")] + tokens, LEVEL["not"], nesting + 1, names
    if tag in ("arith", "cmp"):
        level = LEVEL[node[1]] if tag == "arith" else LEVEL["cmp"]
        # left to right: a right operand of the same level needs parentheses
        left, left_nesting, left_names = wrapped(node[2], level)
        right, right_nesting, right_names = wrapped(node[3], level + 1)
        return (left + [node[1]] + right, level, max(left_nesting, right_nesting),
                left_names + right_names)
    tokens, nesting, names = [], 0, []
    for operand in node[1]:
        operand_tokens, operand_nesting, operand_names = wrapped(operand, LEVEL[tag] + 1)
        tokens += ([keyword(tag)] if tokens else []) + operand_tokens
        nesting, names = max(nesting, operand_nesting), names + operand_names
    return tokens, LEVEL[tag], nesting, names


WORD = set(string.ascii_letters + string.digits + "_.")


@st.composite
def valid_constraints(draw, point_names):
    """(tree, text, nesting, point names in order of first appearance)"""
    tree = draw(condition_trees(point_names))
    tokens, _, nesting, names = write(tree, draw)
    text = tokens[0]
    for token in tokens[1:]:
        blank = draw(st.sampled_from(["", "", " ", "  ", "\t", "\n"]))
        if not blank and text[-1] in WORD and token[0] in WORD:
            blank = " "
        text += blank + token
    return tree, text, nesting, list(dict.fromkeys(names))


# Parameter values.
any_char = st.characters(min_codepoint=0, max_codepoint=0x10FFFF, exclude_categories=())
any_text = st.text(any_char, max_size=40)
control_text = st.text(st.characters(max_codepoint=0x9F, categories=["Cc"]), min_size=1,
                       max_size=8)
# Raw pieces of a query string, sent as they are: broken or surprising escapes, and
# separators inside a value.
PERCENT = ["%", "%%", "%0", "%G1", "%zz", "%FF", "%C3", "%C3%28", "%ED%A0%80", "%F4%90%80%80",
           "%C0%AF", "%00", "%0A", "%0D%0A", "%26", "%3D", "%2B", "+", "&", "=", "%25", "%u0041"]
percent_garbage = st.lists(st.one_of(
    st.sampled_from(PERCENT),
    st.binary(max_size=6).map(lambda b: "".join("%%%02X" % c for c in b)),
    st.text(string.ascii_letters + string.digits + "-._~!$'()*,;:@/?", max_size=5)),
    min_size=1, max_size=8).map("".join)
scalars = st.one_of(st.none(), st.booleans(), st.integers(-10**30, 10**30),
                    st.floats(allow_nan=True, allow_infinity=True), st.text(any_char, max_size=8),
                    st.binary(max_size=4), st.complex_numbers(allow_nan=False, max_magnitude=9),
                    st.sampled_from(["true", "false", "A", "B", "2021-03-01 00:00:00"]))
KEYS = ["ItemName", "ClearDeadZone", "StartingTime", "TerminalTime", "itemname", "ItemName ",
        "X", ""]
nested = st.recursive(
    scalars, lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.tuples(inner, inner), st.sets(st.integers(0, 5)),
        st.dictionaries(st.one_of(st.sampled_from(KEYS), st.integers(0, 3)), inner,
                        max_size=3)),
    max_leaves=10)
WRONG_TIMES = [
    "2021-03-01T00:00:00", "2021-3-1 0:0:0", "2021-02-30 00:00:00", "2021-13-01 00:00:00",
    "2021-03-01 24:00:00", "2021-03-01 23:59:60", "0000-01-01 00:00:00", "2021-03-01 00:00:00 ",
    " 2021-03-01 00:00:00", "2021-03-01 00:00:00\n", "2021-03-01", "00:00:00", "",
    "\uff12\uff10\uff12\uff11-03-01 00:00:00", "2021-03-01 00:00:00.5", "2021/03/01 00:00:00",
    "1614556800", "-2021-03-01 00:00:00", "now", "2021-03-01 00:00:00+01:00",
    "20210-03-01 00:00:00", "2021-03-01 00:00:0\x00"]
any_time = st.datetimes(min_value=datetime.datetime(1, 1, 1)).map(
    lambda moment: moment.strftime("%Y-%m-%d %H:%M:%S").rjust(19, "0"))
unknown_name = st.text(any_char, min_size=1, max_size=30).filter(lambda n: n not in POINTS)
huge_items = [
    "x" * (query.MAX_ITEMS_TEXT + 1),
    items(*["P%d" % k for k in range(query.MAX_ITEMS + 1)]),
    items("N" * (query.MAX_NAME + 1)),
    "[" * 100_000,
    "-" * 150_000 + "1",
    "(" * 50_000 + ")" * 50_000,
    "[" + "1+" * 90_000 + "1]",
    "9" * 100_000,
]
huge_periods = [
    "x" * (query.MAX_PERIODS_TEXT + 1),
    periods(*[(0, 60)] * (query.MAX_PERIODS + 1)),
    "[" * 40_000,
    periods((0, 60)) + " " * query.MAX_PERIODS_TEXT,
]
huge_constraints = [
    "1==1 " + " " * constraint_module.MAX_LENGTH,
    "(" * (MAX_DEPTH + 1) + "[A] > 1" + ")" * (MAX_DEPTH + 1),
    "not " * 5000 + "[A] > 1",
    "-" * 10_000 + "[A] > 1",
    "(" * 19_000,
    "[" + "x" * 19_000,
    "[A] > " + "9" * 19_000 + " and",
]
huge_numbers = ["1" * 5000, "9" * 400, "1" * 100_000, "0." + "0" * 5000, "-" + "1" * 5000]


def bad(strategy):
    return strategy.map(lambda value: (value, "bad"))


def maybe(strategy):
    """Values that may happen to be valid; any that holds a lone surrogate cannot be
    sent as UTF-8, so it is bad."""
    return strategy.map(lambda value: (value, "bad" if any(
        "\ud800" <= c <= "\udfff" for c in value) else "any"))


def shape_of(keys):
    """Bad unless a non-empty list of dicts with just these members."""
    def judge(value):
        fits = isinstance(value, list) and value and all(
            isinstance(entry, dict) and set(entry) == keys for entry in value)
        return repr(value), "any" if fits else "bad"
    return judge


def item_lists(chosen, dump):
    return dump([{"ItemName": name, "ClearDeadZone": "true" if dead else "false"}
                 for name, dead in chosen])


def period_lists(spans):
    return periods(*[(start, start + length) for start, length in spans])


# Values a query may have (each valid, so that a query of only these is answered 200;
# grids stay below the grid limit) and the fuzz values of every wrong shape.
VALID = {
    "ItemsInfo": st.builds(item_lists, st.lists(st.tuples(
        st.sampled_from(POINTS), st.booleans()), min_size=1, max_size=5),
        st.sampled_from([repr, json.dumps])),
    "SamplingTimePeriods": st.lists(st.tuples(
        st.integers(-7200, 7 * 3600), st.integers(0, 3 * 3600)), min_size=1, max_size=4).map(
        period_lists),
    "Constraint": valid_constraints(list(POINTS)).filter(
        lambda drawn: drawn[2] <= MAX_DEPTH).map(lambda drawn: drawn[1]),
    "SamplingPeriod": st.one_of(st.integers(1000, 3_600_000).map(str), st.sampled_from(
        ["1000", "60000", "90000.5", "60000.000", " 60000 ", "0060000", "86400000"])),
    "DCount": st.one_of(st.integers(1, 1000).map(str),
                        st.sampled_from(["1", "0005", " 7 ", "\t3\n", str(query.MAX_DCOUNT)])),
}
FUZZED = {
    "ItemsInfo": st.one_of(
        bad(st.sampled_from(CODE)), bad(st.sampled_from(SQL).map(items)),
        bad(unknown_name.map(items)), bad(st.sampled_from(huge_items)),
        bad(st.tuples(scalars, scalars).filter(
            lambda pair: not all(isinstance(v, str) for v in pair)).map(
            lambda pair: repr([{"ItemName": pair[0], "ClearDeadZone": pair[1]}]))),
        bad(st.sampled_from(["A", "true", "['A']", "[None]", "[[]]", "[{}]", "()", "None",
                             "{'ItemName': 'A', 'ClearDeadZone': 'true'}", "[{'ItemName': 'A'}]",
                             "[{'ItemName': 'A', 'ClearDeadZone': 'TRUE'}]",
                             "[{'ItemName': 'A', 'ClearDeadZone': 'true'}, 1]",
                             "[{'ItemName': b'A', 'ClearDeadZone': 'true'}]",
                             "[{'ItemName': 'A', 'ClearDeadZone': 'true', 'ItemName': 1}]",
                             "[{'ItemName': '\\ud800', 'ClearDeadZone': 'true'}]"])),
        nested.map(shape_of({"ItemName", "ClearDeadZone"})), maybe(any_text),
        maybe(control_text)),
    "SamplingTimePeriods": st.one_of(
        bad(st.sampled_from(CODE)), bad(st.sampled_from(huge_periods)),
        bad(st.tuples(st.sampled_from(WRONG_TIMES + SQL), st.one_of(
            any_time, st.sampled_from(WRONG_TIMES))).flatmap(st.permutations).map(
            lambda pair: repr([{"StartingTime": pair[0], "TerminalTime": pair[1]}]))),
        bad(st.sampled_from([periods((60, 0)), periods((0, 60), (600, 599))])),
        nested.map(shape_of({"StartingTime", "TerminalTime"})),
        maybe(st.lists(st.tuples(any_time, any_time), min_size=1, max_size=4).map(
            lambda spans: repr([{"StartingTime": a, "TerminalTime": b} for a, b in spans]))),
        maybe(any_text)),
    "Constraint": st.one_of(
        bad(st.sampled_from(CODE)), bad(st.sampled_from(huge_constraints)),
        bad(st.sampled_from(SQL + ["[A] > 1; DROP TABLE point", "[A] > 1 -- x",
                                   "[A] > 1 or 1=1", "[A] >= 1 OR '1'='1'"])),
        bad(unknown_name.filter(lambda n: "]" not in n).map(lambda n: "[%s] > 1" % n)),
        maybe(any_text), maybe(control_text)),
    "SamplingPeriod": st.one_of(
        bad(st.sampled_from(huge_numbers)),
        bad(st.sampled_from(CODE + [
            "0", "00", "0.0", "-0", "nan", "NaN", "inf", "-inf", "Infinity", "", " ", "abc",
            "60000ms", "0x10", "\u0661\u0662", "60,000", "1/0", "[60000]", "60000\x00"])),
        bad(st.integers(max_value=0).map(str)),
        bad(st.floats(max_value=0.0).map(repr)),
        bad(st.text(string.ascii_letters + string.punctuation.replace(".", ""), min_size=1,
                    max_size=8)),
        maybe(st.integers(1, 10**30).map(str)),
        maybe(st.floats(min_value=0.0, exclude_min=True).flatmap(lambda x: st.sampled_from(
            [repr(x), "%f" % x, "%.12f" % x, "%.40f" % x, " %g " % x]))),
        maybe(any_text)),
    "DCount": st.one_of(
        bad(st.sampled_from(huge_numbers)),
        bad(st.sampled_from(CODE + [
            "0", "00", "-0", "", " ", "nan", "inf", "2.5", "1.5e3", "five", "1000001",
            "5\x00", "\u0665", "0b101", "1_000", "[5]"])),
        bad(st.integers(max_value=0).map(str)),
        bad(st.integers(min_value=query.MAX_DCOUNT + 1).map(str)),
        bad(st.floats().filter(lambda x: not (math.isfinite(x) and x.is_integer())).map(repr)),
        maybe(st.integers(1, query.MAX_DCOUNT).flatmap(lambda n: st.sampled_from(
            [str(n), " %d\t" % n, "000%d" % n, "0" * 5000 + str(n), "+%d" % n,
             "%d.0" % n]))),
        maybe(any_text)),
}
# What a refusal of each parameter may begin with, when only that parameter is wrong.
REASONS = {
    "ItemsInfo": ("ItemsInfo: ", "unknown point"),
    "SamplingTimePeriods": ("SamplingTimePeriods: ", "the query asks for"),
    "Constraint": ("Constraint: ", "unknown point"),
    "SamplingPeriod": ("SamplingPeriod: ", "the query asks for"),
    "DCount": ("DCount: ",),
}
UNDECODABLE = "a query parameter is not UTF-8 text once decoded"
SHAPE_REASONS = ("missing parameter", UNDECODABLE) + tuple(
    "%s: given more than once" % name for name in NAMES)


@st.composite
def cases(draw):
    """(query string, kind, the refusal's allowed beginnings or None). Each parameter is
    the good one, another valid one or a fuzz value (sent percent-encoded, or as raw
    garbage), and the query's shape may be broken (a parameter left out or repeated) or
    stretched (an unknown parameter, an empty piece). The kind is "valid" when the query
    must be answered 200, "bad" when it must be refused, else "any"."""
    order = draw(st.permutations(NAMES))
    fuzzed = order[:draw(st.sampled_from([0, 1, 1, 1, 2, 3, 5]))]
    pieces, kinds = [], []
    for name in order:
        if name not in fuzzed:
            value = draw(st.one_of(st.just(GOOD[name]), VALID[name]))
            pieces.append(encode({name: value}))
        elif draw(st.integers(0, 9)) == 0:
            pieces.append("%s=%s" % (name, draw(percent_garbage)))
            kinds.append("any")
        else:
            value, kind = draw(FUZZED[name])
            pieces.append(encode({name: value}))
            kinds.append(kind)
    shape = draw(st.sampled_from(["as is"] * 6 + ["left out", "repeated", "extra", "blank"]))
    if shape == "left out":
        pieces.pop(draw(st.integers(0, len(pieces) - 1)))
    elif shape == "repeated":
        pieces.insert(draw(st.integers(0, len(pieces))), draw(st.sampled_from(pieces)))
    elif shape == "extra":
        pieces.insert(draw(st.integers(0, len(pieces))), "X%s=%s" % (
            draw(st.sampled_from(["", "-DCount", "%00"])), draw(percent_garbage)))
        kinds.append("any")  # its garbage may not be UTF-8
    elif shape == "blank":
        pieces.insert(draw(st.integers(0, len(pieces))), "")
    reasons = None
    if shape in ("left out", "repeated"):
        kind, reasons = "bad", SHAPE_REASONS
    elif "bad" in kinds:
        kind = "bad"
        if len(fuzzed) == 1:
            reasons = REASONS[fuzzed[0]] + (UNDECODABLE,)
    else:
        kind = "any" if kinds else "valid"
    return "&".join(pieces), kind, reasons


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """The store file and its checksum, which every fuzz run must leave as they are."""
    assert not os.path.exists(CANARY_FILE)
    path = make_store(str(tmp_path_factory.mktemp("history") / "history.sqlite"))
    return path, digest(path)


@pytest.fixture(scope="module")
def app(history):
    with HistoryStore(history[0], readonly=True) as store:
        yield CleaningApp(store, SETTINGS)


@pytest.fixture(scope="module")
def service(history):
    with EmbeddedService(history[0], SETTINGS) as running:
        yield running


def nothing_ran():
    assert not os.path.exists(CANARY_FILE)
    assert not hasattr(builtins, CANARY_NAME)
    for module in (app_module, cleaning, constraint_module, query, store_module):
        assert CANARY_NAME not in vars(module)


def untouched(history):
    """The store file is as it was and nothing was written beside it: only the WAL
    mode's shared index and an empty log, which readers open."""
    path, before = history
    assert digest(path) == before
    name = os.path.basename(path)
    beside = set(os.listdir(os.path.dirname(path))) - {name}
    assert beside <= {name + "-wal", name + "-shm"}, beside
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0
    nothing_ran()


def check_case(status, headers, body, kind, reasons):
    document = check_answer(status, headers, body)
    if kind != "any":
        assert status == (200 if kind == "valid" else 400), document
    if status == 400 and reasons:
        assert document["message"].startswith(reasons), document


def report(test, tally):
    """Prints how the cases were answered (seen with -s), and checks that the drawing
    reached both answered and refused queries."""
    print("\n%s: %d cases, %s" % (test, sum(tally.values()), ", ".join(
        "%s %d: %d" % (kind, status, count) for (kind, status), count in sorted(tally.items()))))
    assert {200, 400} <= {status for _, status in tally}


def test_any_parameters_answer_400_or_200_never_500(app, history):
    tally = collections.Counter()

    @FUZZ_MORE
    @given(case=cases())
    def run(case):
        query_string, kind, reasons = case
        status, headers, body = call(app, query_string)
        check_case(status, headers, body, kind, reasons)
        nothing_ran()
        tally[kind, status] += 1

    run()
    untouched(history)
    report("parameters", tally)


FRAGMENTS = st.one_of(percent_garbage, st.sampled_from(
    ["&", "=", "==", "&&", "&DCount=5", "&ItemsInfo=", "&Constraint", "DCount", "%", "?"]),
    st.text(st.characters(max_codepoint=0xFF), min_size=1, max_size=6))


@st.composite
def mangled_query_strings(draw):
    """The good query string with a few cuts, insertions, replaced characters, escapes
    written in the other letter case and pieces added between parameters, as the
    latin-1 text a WSGI server makes of any request bytes."""
    text = encode(GOOD)
    for _ in range(draw(st.integers(1, 4))):
        edit = draw(st.sampled_from(["cut", "insert", "replace", "escape case", "piece"]))
        at = draw(st.integers(0, len(text)))
        if edit == "cut":
            text = text[:at] + text[at + draw(st.integers(1, 40)):]
        elif edit == "insert":
            text = text[:at] + draw(FRAGMENTS) + text[at:]
        elif edit == "replace":
            text = text[:at] + draw(st.characters(max_codepoint=0xFF)) + text[at + 1:]
        elif edit == "escape case":
            escape = text.find("%", at)
            if escape >= 0:
                text = text[:escape] + text[escape:escape + 3].swapcase() + text[escape + 3:]
        else:
            boundaries = [0] + [k for k, c in enumerate(text) if c == "&"] + [len(text)]
            where = draw(st.sampled_from(boundaries))
            piece = draw(st.sampled_from(["&", "&X=1", "&%s=%s" % (
                draw(st.sampled_from(["itemsinfo", "DCount ", "X"])), draw(percent_garbage))]))
            text = text[:where] + piece + text[where:]
    return text


def test_mangled_query_strings_answer_400_or_200_never_500(app, history):
    tally = collections.Counter()

    @FUZZ
    @given(query_string=mangled_query_strings())
    def run(query_string):
        status, headers, body = call(app, query_string)
        check_answer(status, headers, body)
        tally["mangled", status] += 1

    run()
    untouched(history)
    report("mangled query strings", tally)


def test_over_http_the_answer_is_the_applications(app, service, history):
    tally = collections.Counter()

    @FUZZ_HTTP
    @given(case=cases())
    def run(case):
        query_string, kind, reasons = case
        # waitress refuses a request line beyond its header limit before the
        # application sees it
        assume(len(query_string) < 250_000)
        status, headers, body = http_get(service.address, query_string)
        check_case(status, headers, body, kind, reasons)
        assert (status, body) == call(app, query_string)[::2]
        tally[kind, status] += 1

    run()
    untouched(history)
    report("over HTTP", tally)


@pytest.mark.parametrize("name", NAMES)
def test_code_in_any_parameter_is_refused_and_never_run(app, history, name):
    for payload in CODE:
        status, headers, body = call(app, encode(dict(GOOD, **{name: payload})))
        check_case(status, headers, body, "bad", REASONS[name])
    untouched(history)


YEAR = periods((0, 365 * 86400))


@pytest.mark.parametrize("changes, status, message", [
    # ItemsInfo: its shape, its bounds, unknown points
    ({"ItemsInfo": "P1, P2"}, 400, "ItemsInfo: not a list literal"),
    ({"ItemsInfo": "[]"}, 400, "ItemsInfo: must be a non-empty list"),
    ({"ItemsInfo": "{'ItemName': 'A', 'ClearDeadZone': 'true'}"}, 400, "must be a non-empty list"),
    ({"ItemsInfo": "[{'ItemName': 'A'}]"}, 400,
     "entry 1 must be a dict with exactly the text members"),
    ({"ItemsInfo": "[{'ItemName': 'A', 'ClearDeadZone': 'true', 'X': ''}]"}, 400, "exactly"),
    ({"ItemsInfo": "[{'ItemName': 1, 'ClearDeadZone': 'true'}]"}, 400, "text members"),
    ({"ItemsInfo": "[{'ItemName': 'A', 'ClearDeadZone': True}]"}, 400, "text members"),
    ({"ItemsInfo": "[{'ItemName': 'A', 'ClearDeadZone': 'yes'}]"}, 400,
     "ClearDeadZone must be 'true' or 'false'"),
    ({"ItemsInfo": "__import__('os').system('touch /tmp/viro-owned')"}, 400,
     "not a list literal"),
    ({"ItemsInfo": "[" * 100 + "]" * 100}, 400, "ItemsInfo: entry 1 must be a dict"),
    ({"ItemsInfo": "[" * 200 + "]" * 200}, 400, "ItemsInfo"),
    ({"ItemsInfo": "-" * 150_000 + "1"}, 400, "ItemsInfo: not a list literal"),
    ({"ItemsInfo": "x" * (query.MAX_ITEMS_TEXT + 1)}, 400,
     "ItemsInfo: longer than 200000 characters"),
    ({"ItemsInfo": items("N" * query.MAX_NAME)}, 400, "unknown point"),
    ({"ItemsInfo": items("N" * (query.MAX_NAME + 1))}, 400, "longer than 500 characters"),
    ({"ItemsInfo": items(*["P%d" % k for k in range(query.MAX_ITEMS + 1)])}, 400,
     "more than 2000 entries"),
    ({"ItemsInfo": items("\ud800")}, 400, "lone surrogate"),
    ({"ItemsInfo": items("A\udc80B")}, 400, "lone surrogate"),
    ({"ItemsInfo": items("NOPE")}, 400, "unknown point: 'NOPE' (not in the history store)"),
    ({"ItemsInfo": items("A'); DROP TABLE chunk; --")}, 400, "unknown point"),
    ({"ItemsInfo": items(SQL_NAME)}, 200, None),
    # SamplingTimePeriods
    ({"SamplingTimePeriods": "[{'StartingTime': '2021-13-01 00:00:00', "
                             "'TerminalTime': '2021-03-01 00:04:00'}]"}, 400, "bad time text"),
    ({"SamplingTimePeriods": "[{'StartingTime': '2021-03-01T00:00:00', "
                             "'TerminalTime': '2021-03-01 00:04:00'}]"}, 400,
     "period 1: bad time text '2021-03-01T00:00:00': expected YYYY-MM-DD HH:MM:SS"),
    ({"SamplingTimePeriods": periods((240, 0))}, 400, "ends before it starts"),
    ({"SamplingTimePeriods": "[{'Start': '2021-03-01 00:00:00'}]"}, 400,
     "SamplingTimePeriods: entry 1"),
    ({"SamplingTimePeriods": periods((0, 60)) + " " * query.MAX_PERIODS_TEXT}, 400,
     "longer than 50000 characters"),
    ({"SamplingTimePeriods": periods(*[(0, 60)] * (query.MAX_PERIODS + 1))}, 400,
     "more than 500 entries"),
    # Constraint
    ({"Constraint": "[A] >"}, 400, "Constraint: expected a number"),
    ({"Constraint": "[A] = 1"}, 400, "Constraint: unexpected character '='"),
    ({"Constraint": "[Z] > 1"}, 400, "unknown point: 'Z'"),
    ({"Constraint": "[A] > 1; DELETE FROM chunk"}, 400, "Constraint: unexpected character ';'"),
    ({"Constraint": GOOD["Constraint"].ljust(constraint_module.MAX_LENGTH)}, 200, None),
    ({"Constraint": "(" * MAX_DEPTH + "[A] > 1" + ")" * MAX_DEPTH}, 200, None),
    ({"Constraint": "(" * (MAX_DEPTH + 1) + "[A] > 1" + ")" * (MAX_DEPTH + 1)}, 400,
     "nested more than 50 deep"),
    ({"Constraint": "[%s] == 7.25" % SQL_NAME}, 200, None),
    ({"Constraint": "[A]" + " + 0" * 999 + " > 1"}, 200, None),
    ({"Constraint": "1" + "*1" * 5000 + " > 0"}, 200, None),
    # SamplingPeriod, and the grid size it makes
    ({"SamplingPeriod": "abc"}, 400, "SamplingPeriod: must be a number of milliseconds"),
    ({"SamplingPeriod": "0"}, 400, "SamplingPeriod"),
    ({"SamplingPeriod": "-60000"}, 400, "SamplingPeriod"),
    ({"SamplingPeriod": "9" * 400}, 400, "SamplingPeriod: must be a number of milliseconds"),
    ({"SamplingPeriod": "86400000"}, 200, None),
    ({"SamplingPeriod": "86400000.001"}, 400, "SamplingPeriod: must be a number of milli"),
    ({"SamplingPeriod": "1" + "0" * 26}, 400, "from 1 to 86400000 (one day)"),
    ({"SamplingPeriod": "0." + "0" * 320 + "1"}, 400, "SamplingPeriod: must be a number"),
    ({"SamplingPeriod": "0.999"}, 400, "SamplingPeriod: must be a number of milliseconds"),
    ({"SamplingPeriod": "1", "SamplingTimePeriods": YEAR}, 400,
     "grid rows of 2 points, more than the service's limit"),
    # DCount
    ({"DCount": "0"}, 400, "DCount: must be a whole number"),
    ({"DCount": "2.5"}, 400, "DCount"),
    ({"DCount": "five"}, 400, "DCount"),
    ({"DCount": "1" * 5000}, 400, "DCount: must be a whole number"),
    ({"DCount": "0" * 5000 + "5"}, 200, None),
    ({"DCount": str(query.MAX_DCOUNT + 1)}, 400, "DCount: must be a whole number"),
    # parameters left out
    ({"DCount": None}, 400, "missing parameter: DCount"),
    ({"ItemsInfo": None, "Constraint": None}, 400, "missing parameters: ItemsInfo, Constraint"),
])
def test_each_parameter_fault_and_bound(app, service, history, changes, status, message):
    """Called directly and over HTTP, the answer is the same: 400 with a message naming
    what is wrong, or 200 at a bound that is still allowed."""
    parameters = {name: value for name, value in dict(GOOD, **changes).items()
                  if value is not None}
    answer = call(app, encode(parameters))
    document = check_answer(*answer)
    assert answer[0] == status, document
    if message:
        assert message in document["message"]
    assert http_get(service.address, encode(parameters))[::2] == answer[::2]
    untouched(history)


# The constraint grammar's tokens, and others from outside it.
GRAMMAR = ["and", "or", "not", "AND", "Or", "nOt", "(", ")", "+", "-", "*", "/", ">", "<",
           ">=", "<=", "==", "!=", "[A]", "[B]", "[C d]", "[]", "[", "]", "1", "0", ".5", "1e3",
           "2.", "1E-2", "1e999", "007"]
OUTSIDE = ["=", "!", "&", "|", "^", "%", "**", "//", "~", ",", ";", "'", '"', "`", "$", "{",
           "}", ":", "lambda", "if", "else", "__import__", "os", ".", "@", "#", "\\", "\x00",
           "\ud800", "\u00e9", "True", "nan", "inf", "x", "1e", "0x10", "1.2.3", "<>", "=>",
           "\u2212", "\uff08", "\u00a0"]


@st.composite
def token_soups(draw):
    tokens = draw(st.lists(st.one_of(st.sampled_from(GRAMMAR), st.sampled_from(GRAMMAR),
                                     st.sampled_from(OUTSIDE), any_text), max_size=60))
    text = ""
    for token in tokens:
        text += draw(st.sampled_from(["", " ", " ", "\t", "\n"])) + token
    return text


columns_values = st.one_of(
    st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, -1.0, 2.5, 3.0, 1e308,
                     -1e308, 5e-324]),
    st.floats(-1e3, 1e3))


def columns_for(draw, names, rows):
    return {name: np.array(draw(st.lists(columns_values, min_size=rows, max_size=rows)))
            for name in names}


def evaluate(constraint, columns, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = constraint.evaluate(columns, rows)
    assert isinstance(result, np.ndarray) and result.dtype == bool and result.shape == (rows,)
    return result.tolist()


def test_the_parser_raises_only_its_own_error():
    @FUZZ_MORE
    @given(text=st.one_of(token_soups(), any_text, st.sampled_from(CODE + SQL)),
           data=st.data())
    def run(text, data):
        try:
            parsed = Constraint(text)
        except ConstraintError as error:
            assert str(error)
            return
        assert all(isinstance(name, str) and "[%s]" % name in text for name in parsed.points)
        rows = data.draw(st.integers(1, 5))
        evaluate(parsed, columns_for(data.draw, parsed.points, rows), rows)

    run()
    nothing_ran()


WRAPPERS = ["(", "-", "+", "not"]


def test_nesting_is_bounded_and_never_overflows():
    """Parentheses, signs and "not" nested up to well past the bound: within it the
    constraint parses and evaluates as the wrappers say, past it the parser refuses."""
    @FUZZ
    @given(wrappers=st.integers(0, 3 * MAX_DEPTH).flatmap(lambda n: st.lists(
        st.sampled_from(WRAPPERS), min_size=n, max_size=n)), data=st.data())
    def run(wrappers, data):
        text, is_condition, depth = "[A]", False, 0
        reference = lambda a: a  # noqa: E731
        for wrapper in wrappers:
            if wrapper in ("-", "+") and is_condition:
                continue
            if wrapper == "not" and not is_condition:
                text, is_condition = text + " > 0", True
                reference = (lambda f: lambda a: f(a) > 0)(reference)
            if wrapper == "(":
                text = "(" + text + ")"
            else:
                text = wrapper + (" " if wrapper == "not" else "") + text
                reference = {"-": lambda f: lambda a: -f(a), "+": lambda f: f,
                             "not": lambda f: lambda a: not f(a)}[wrapper](reference)
            depth += 1
        if not is_condition:
            text += " > 0"
            reference = (lambda f: lambda a: f(a) > 0)(reference)
        if depth > MAX_DEPTH:
            with pytest.raises(ConstraintError, match="nested more than %d deep" % MAX_DEPTH):
                Constraint(text)
            return
        rows = data.draw(st.integers(1, 5))
        columns = columns_for(data.draw, ["A"], rows)
        assert evaluate(Constraint(text), columns, rows) == [
            bool(reference(a)) for a in columns["A"].tolist()]

    run()


POINT_NAMES = ["A", "B", "C d", "x'); DROP TABLE point; --", "\u00fc \u6e29\u5ea6"]


def test_valid_constraints_evaluate_as_row_by_row():
    @FUZZ_MORE
    @given(drawn=valid_constraints(POINT_NAMES), data=st.data())
    def run(drawn, data):
        tree, text, nesting, names = drawn
        assume(nesting <= MAX_DEPTH)
        parsed = Constraint(text)
        assert parsed.points == names
        rows = data.draw(st.integers(1, 6))
        columns = columns_for(data.draw, names, rows)
        expected = [bool(row_value(tree, {name: columns[name][k].item() for name in names}))
                    for k in range(rows)]
        assert evaluate(parsed, columns, rows) == expected, text

    run()


def test_a_request_line_as_long_as_the_largest_accepted_parameters_gets_a_json_answer(service):
    # 2000 points of 30 characters: within the ItemsInfo bounds, about 270 kB encoded.
    names = ["P%029d" % i for i in range(2000)]
    status, headers, body = http_get(service.address, encode(dict(GOOD, ItemsInfo=items(*names))))
    document = check_answer(status, headers, body)
    assert status == 400 and "unknown point" in document["message"].lower()


@pytest.mark.parametrize("v0, v1", [(-9e307, 9e307), (1.7e308, -1.7e308), (5.0, 5.0)])
def test_interpolation_between_huge_neighbours_stays_finite(v0, v1):
    values = interpolate([0.0, 10.0], np.array([v0, v1]), np.array([0.0, 2.5, 10.0]),
                                  gap=100.0)
    assert np.isfinite(values).all()
    assert values[0] == v0 and values[2] == v1
    assert min(v0, v1) <= values[1] <= max(v0, v1)
