"""The constraint parser and evaluator: precedence, every operator, syntax errors, and
texts meant to run code or reach SQL."""
import numpy as np
import pytest

from viro.cleaning.constraint import Constraint, ConstraintError

A = np.array([1.0, 2.0, 3.0, 4.0])
B = np.array([4.0, 3.0, 2.0, 0.0])


def rows(text, **columns):
    columns = columns or {"A": A, "B": B}
    constraint = Constraint(text)
    return constraint.evaluate({name: columns[name] for name in constraint.points},
                               len(A)).tolist()


@pytest.mark.parametrize("text, expected", [
    ("[A] > 2", [False, False, True, True]),
    ("[A] < 2", [True, False, False, False]),
    ("[A] >= 2", [False, True, True, True]),
    ("[A] <= 2", [True, True, False, False]),
    ("[A] == 2", [False, True, False, False]),
    ("[A] != 2", [True, False, True, True]),
    ("[A] + [B] == 5", [True, True, True, False]),
    ("[A] - [B] > 0", [False, False, True, True]),
    ("[A] * [B] == 4", [True, False, False, False]),
    ("[A] / 2 == 1.5", [False, False, True, False]),
    ("-[A] < -2.5", [False, False, True, True]),
    ("+[A] > 3", [False, False, False, True]),
    ("[A] > 1 and [B] > 1", [False, True, True, False]),
    ("[A] > 3 or [B] > 3", [True, False, False, True]),
    ("not [A] > 1", [True, False, False, False]),
    ("1==1", [True] * 4),
    ("1 > 2", [False] * 4),
    ("[A] > 1e0 and [A] < .35e1", [False, True, True, False]),
    ("[A]>2AND[B]<3", [False, False, True, True]),        # keywords in any case, no blanks
    ("[A] > 1\tand\n[B] > 1", [False, True, True, False]),
])
def test_each_operator(text, expected):
    assert rows(text) == expected


F, T = False, True


@pytest.mark.parametrize("text, same_as, expected", [
    # and binds tighter than or
    ("[A] > 3 or [A] > 1 and [B] > 2", "[A] > 3 or ([A] > 1 and [B] > 2)", [F, T, F, T]),
    ("[A] > 3 and [B] > 2 or [A] < 2", "([A] > 3 and [B] > 2) or [A] < 2", [T, F, F, F]),
    # not binds tighter than and, looser than a comparison
    ("not [A] > 1 and [B] > 0", "(not ([A] > 1)) and [B] > 0", [T, F, F, F]),
    ("not not [A] > 2", "[A] > 2", [F, F, T, T]),
    # * and / before + and -, each left to right
    ("[A] + [B] * 2 == 9", "[A] + ([B] * 2) == 9", [T, F, F, F]),
    ("[A] - [B] - 1 > 0", "([A] - [B]) - 1 > 0", [F, F, F, T]),
    ("12 / [A] / 2 == 3", "(12 / [A]) / 2 == 3", [F, T, F, F]),
    # a sign binds tighter than any other operator
    ("-[A] + 3 > 0", "(-[A]) + 3 > 0", [T, T, F, F]),
    # parentheses first
    ("([A] + 1) * 2 > 7", "[A] > 2.5", [F, F, T, T]),
])
def test_precedence(text, same_as, expected):
    assert rows(text) == rows(same_as) == expected


def test_the_trainers_constraint_forms():
    assert rows("1==1 and ([A]>2)") == [False, False, True, True]
    assert rows("[A]>0 and [A]<100  and ([B]>2)") == [True, True, False, False]
    assert rows("[A]>-5 and [A]<3 and [B]>1 and [B]<6  and (1==1)") == [True, True, False,
                                                                        False]


def test_missing_values_compare_false_except_not_equal():
    a = np.array([np.nan, 1.0, 2.0, 3.0])
    assert rows("[A] > 0", A=a) == [False, True, True, True]
    assert rows("[A] != 5", A=a) == [True, True, True, True]


def test_division_by_zero_is_ieee():
    assert rows("[A] / [B] > 1000", A=A, B=B) == [False, False, False, True]


def test_points_in_order_of_first_appearance():
    constraint = Constraint("[B] > 1 and ([A] < [B] or [ C d ] == [B])")
    assert constraint.points == ["B", "A", " C d "]


@pytest.mark.parametrize("text, message", [
    ("", "expected a number"),
    ("[A] >", "expected a number, a [point] or '(' but found the end"),
    ("[A] > 1 and", "but found the end"),
    ("([A] > 1", "expected ')'"),
    ("[A] > 1)", "expected 'and', 'or' or the end"),
    ("[A] = 1", "unexpected character '='; a comparison for equality is '=='"),
    ("[A] => 1", "unexpected character '='"),
    ("[A] > 1 & [B] > 1", "unexpected character '&'"),
    ("[A] > 1 && [B] > 1", "unexpected character '&'"),
    ("[A", "point reference not closed"),
    ("[] > 1", "empty point reference"),
    ("1 < [A] < 3", "comparisons cannot be chained"),
    ("[A]", "is a number, not a condition"),
    ("[A] + 1", "is a number, not a condition"),
    ("[A] and [B] > 1", "'and' needs a condition here, not a number"),
    ("[A] > 1 or 2", "'or' needs a condition here, not a number"),
    ("not [A]", "'not' needs a condition here"),
    ("([A] > 1) + 1 > 0", "'+' needs a number here, not a condition"),
    ("-([A] > 1)", "'-' needs a number here, not a condition"),
    ("([A] > 1) > 0", "'>' needs a number here, not a condition"),
    ("[A] > 1 xor [B] > 1", "unknown word 'xor'"),
    ("[A] > 1.2.3", "expected 'and', 'or' or the end"),
    ("(" * 60 + "1>0" + ")" * 60, "nested more than"),
    ("-" * 60 + "1 > 0", "nested more than"),
    ("not " * 60 + "1 > 0", "nested more than"),
    ("1 > 0 and " * 3000 + "1 > 0", "longer than"),
])
def test_syntax_errors(text, message):
    with pytest.raises(ConstraintError) as caught:
        Constraint(text)
    assert message in str(caught.value)


@pytest.mark.parametrize("text", [
    "__import__('os').system('touch /tmp/x')",
    "[A] > 1 and __import__('os')",
    "open('/etc/passwd')",
    "[A].__class__",
    "[A] > 1; DROP TABLE point",
    "[A] > 1 -- comment",
    "[A] > 1 or 1=1",
    "' OR '1'='1",
    "[A] > 1 and exec('x')",
    "lambda: 1",
    "[A] if 1 else [B]",
    "[A] > 0x10",
    "[A] > 1e",
    "{'a': 1}",
    "`ls`",
    "$(ls) > 1",
])
def test_code_and_sql_are_syntax_errors(text):
    with pytest.raises(ConstraintError):
        Constraint(text)


def test_sql_in_a_point_name_is_only_a_name():
    constraint = Constraint("[x'); DROP TABLE chunk; --] > 1")
    assert constraint.points == ["x'); DROP TABLE chunk; --"]
    assert rows("[x'); DROP TABLE chunk; --] > 1",
                **{"x'); DROP TABLE chunk; --": A}) == [False, True, True, True]


def test_a_constant_constraint_covers_every_row():
    assert Constraint("2 > 1").evaluate({}, 3).tolist() == [True, True, True]
