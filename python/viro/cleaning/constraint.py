"""The ``Constraint`` of a cleaning query: a condition over points, parsed by its own
grammar and evaluated over the whole grid at once with numpy.

Grammar (keywords in any letter case, blanks anywhere between tokens)::

    condition  := and ("or" and)*
    and        := not ("and" not)*
    not        := "not" not | comparison
    comparison := sum [(">" | "<" | ">=" | "<=" | "==" | "!=") sum]
    sum        := product (("+" | "-") product)*
    product    := unary (("*" | "/") unary)*
    unary      := ("-" | "+") unary | NUMBER | "[" POINT "]" | "(" condition ")"

A number is decimal (``12``, ``-0.5`` by the unary minus, ``.5``, ``1e3``); a point
reference is any text without "]" between square brackets. Arithmetic gives numbers,
comparisons give conditions, and ``and``, ``or``, ``not`` take conditions; mixing the
two kinds (``[P] and 1``), chaining comparisons (``1 < [P] < 5``) or anything outside
the grammar is a ``ConstraintError``. Parsing builds a small tree; evaluation only does
numpy arithmetic on the grid's arrays, so no text of a constraint can reach code or SQL.

Arithmetic is IEEE: x/0 is an infinity, 0/0 is NaN, and every comparison with NaN is
false except ``!=``.
"""
import re

import numpy as np

MAX_LENGTH = 20_000
MAX_DEPTH = 50  # nesting of parentheses, "not" and signs

_TOKEN = re.compile(r"""
    (?P<blank>\s+)
  | (?P<number>(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)
  | (?P<point>\[[^\]]*\])
  | (?P<open_point>\[)
  | (?P<op>>=|<=|==|!=|[<>+\-*/()])
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
""", re.VERBOSE)

_KEYWORDS = {"and", "or", "not"}
_COMPARE = {">": np.greater, "<": np.less, ">=": np.greater_equal, "<=": np.less_equal,
            "==": np.equal, "!=": np.not_equal}
_ARITHMETIC = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide}

NUMBER, CONDITION = "number", "condition"


class ConstraintError(ValueError):
    def __init__(self, message, position=None):
        if position is not None:
            message = "%s (at character %d)" % (message, position + 1)
        super().__init__(message)


class _Token:
    __slots__ = ("kind", "text", "position")

    def __init__(self, kind, text, position):
        self.kind, self.text, self.position = kind, text, position

    def describe(self):
        return "the end of the constraint" if self.kind == "end" else repr(self.text)


def _tokens(text):
    tokens = []
    position = 0
    while position < len(text):
        match = _TOKEN.match(text, position)
        if match is None:
            character = text[position]
            hint = "; a comparison for equality is '=='" if character == "=" else ""
            raise ConstraintError("unexpected character %r%s" % (character, hint), position)
        kind = match.lastgroup
        piece = match.group()
        if kind == "open_point":
            raise ConstraintError("point reference not closed by ']'", position)
        if kind == "word":
            if piece.lower() not in _KEYWORDS:
                raise ConstraintError("unknown word %r: only 'and', 'or', 'not', numbers and "
                                      "[point] references are allowed" % piece, position)
            kind, piece = "keyword", piece.lower()
        if kind != "blank":
            tokens.append(_Token(kind, piece, position))
        position = match.end()
    tokens.append(_Token("end", "", len(text)))
    return tokens


# Tree nodes: tuples whose first member names the node.
#   ("number", value) ("point", name) ("neg", node) ("arith", op, left, right)
#   ("compare", op, left, right) ("and", [nodes]) ("or", [nodes]) ("not", node)


class _Parser:
    def __init__(self, text):
        self.tokens = _tokens(text)
        self.at = 0
        self.depth = 0

    @property
    def token(self):
        return self.tokens[self.at]

    def take(self):
        token = self.tokens[self.at]
        self.at += 1
        return token

    def is_(self, kind, text=None):
        token = self.token
        return token.kind == kind and (text is None or token.text == text)

    def deeper(self):
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise ConstraintError("nested more than %d deep" % MAX_DEPTH, self.token.position)

    def fail(self, expected):
        raise ConstraintError("expected %s but found %s" % (expected, self.token.describe()),
                              self.token.position)

    def parse(self):
        node, kind = self.disjunction()
        if kind != CONDITION:
            raise ConstraintError("the constraint is a number, not a condition; compare it "
                                  "with something")
        if not self.is_("end"):
            self.fail("'and', 'or' or the end")
        return node

    def disjunction(self):
        return self.chain("or", self.conjunction)

    def conjunction(self):
        return self.chain("and", self.negation)

    def chain(self, word, lower):
        position = self.token.position
        node, kind = lower()
        if not self.is_("keyword", word):
            return node, kind
        operands = [self.need(CONDITION, node, kind, word, position)]
        while self.is_("keyword", word):
            self.take()
            position = self.token.position
            node, kind = lower()
            operands.append(self.need(CONDITION, node, kind, word, position))
        return (word, operands), CONDITION

    def negation(self):
        if self.is_("keyword", "not"):
            self.take()
            self.deeper()
            position = self.token.position
            node, kind = self.negation()
            self.depth -= 1
            return ("not", self.need(CONDITION, node, kind, "not", position)), CONDITION
        return self.comparison()

    def comparison(self):
        position = self.token.position
        left, kind = self.sum()
        if not self.is_("op") or self.token.text not in _COMPARE:
            return left, kind
        op = self.take().text
        self.need(NUMBER, left, kind, op, position)
        position = self.token.position
        right, kind = self.sum()
        self.need(NUMBER, right, kind, op, position)
        if self.is_("op") and self.token.text in _COMPARE:
            raise ConstraintError("comparisons cannot be chained; join them with 'and'",
                                  self.token.position)
        return ("compare", op, left, right), CONDITION

    def sum(self):
        return self.arithmetic(("+", "-"), self.product)

    def product(self):
        return self.arithmetic(("*", "/"), self.unary)

    def arithmetic(self, ops, lower):
        position = self.token.position
        node, kind = lower()
        while self.is_("op") and self.token.text in ops:
            op = self.take().text
            self.need(NUMBER, node, kind, op, position)
            position = self.token.position
            right, right_kind = lower()
            node = ("arith", op, node, self.need(NUMBER, right, right_kind, op, position))
            kind = NUMBER
        return node, kind

    def unary(self):
        token = self.token
        if token.kind == "op" and token.text in ("-", "+"):
            self.take()
            self.deeper()
            position = self.token.position
            node, kind = self.unary()
            self.depth -= 1
            self.need(NUMBER, node, kind, token.text, position)
            return (("neg", node) if token.text == "-" else node), NUMBER
        if token.kind == "number":
            self.take()
            return ("number", float(token.text)), NUMBER
        if token.kind == "point":
            self.take()
            name = token.text[1:-1]
            if not name:
                raise ConstraintError("empty point reference '[]'", token.position)
            return ("point", name), NUMBER
        if token.kind == "op" and token.text == "(":
            self.take()
            self.deeper()
            node, kind = self.disjunction()
            self.depth -= 1
            if not self.is_("op", ")"):
                self.fail("')'")
            self.take()
            return node, kind
        self.fail("a number, a [point] or '('")

    def need(self, wanted, node, kind, operator, position):
        if kind != wanted:
            what = "a condition" if wanted == CONDITION else "a number"
            raise ConstraintError("%r needs %s here, not %s" % (
                operator, what, "a condition" if kind == CONDITION else "a number"), position)
        return node


class Constraint:
    """A parsed constraint: ``points`` names every point it refers to (in order of first
    appearance); ``operations`` counts the operators it applies (each one a pass over
    the grid, at least 1); ``evaluate(columns, rows)`` gives one boolean per grid row."""

    def __init__(self, text):
        if not isinstance(text, str):
            raise ConstraintError("the constraint must be a text")
        if len(text) > MAX_LENGTH:
            raise ConstraintError("longer than %d characters" % MAX_LENGTH)
        self.text = text
        self.tree = _Parser(text).parse()
        self.points = []
        self._operations = 0
        self._collect(self.tree)
        self.operations = max(self._operations, 1)

    def _collect(self, node):
        tag = node[0]
        if tag == "point":
            if node[1] not in self.points:
                self.points.append(node[1])
        elif tag in ("and", "or"):
            self._operations += len(node[1]) - 1
            for operand in node[1]:
                self._collect(operand)
        elif tag in ("not", "neg"):
            self._operations += 1
            self._collect(node[1])
        elif tag == "arith":
            base, steps = _left_spine(node)
            self._operations += len(steps)
            self._collect(base)
            for _, right in steps:
                self._collect(right)
        elif tag == "compare":
            self._operations += 1
            self._collect(node[2])
            self._collect(node[3])

    def evaluate(self, columns, rows, check=None):
        """``columns`` maps each point name of ``points`` to a float array of ``rows``
        grid values (NaN where missing). ``check()``, when given, is called before each
        operation (it may raise to stop a long evaluation)."""
        with np.errstate(all="ignore"):
            result = _evaluate(self.tree, columns, check or _go_on)
        return np.broadcast_to(np.asarray(result, dtype=bool), (rows,))


def _go_on():
    pass


def _left_spine(node):
    """An arithmetic chain such as a + b - c * d as its innermost left operand and the
    (operator, right operand) steps applied to it in order, so that long chains are
    walked in a loop rather than by recursion."""
    steps = []
    while node[0] == "arith":
        steps.append((node[1], node[3]))
        node = node[2]
    steps.reverse()
    return node, steps


def _evaluate(node, columns, check):
    tag = node[0]
    if tag == "number":
        return node[1]
    if tag == "point":
        return columns[node[1]]
    check()
    if tag == "neg":
        return np.negative(_evaluate(node[1], columns, check))
    if tag == "arith":
        base, steps = _left_spine(node)
        result = _evaluate(base, columns, check)
        for op, right in steps:
            check()
            result = _ARITHMETIC[op](result, _evaluate(right, columns, check))
        return result
    if tag == "compare":
        return _COMPARE[node[1]](_evaluate(node[2], columns, check),
                                 _evaluate(node[3], columns, check))
    if tag == "not":
        return np.logical_not(_evaluate(node[1], columns, check))
    combine = np.logical_and if tag == "and" else np.logical_or
    result = _evaluate(node[1][0], columns, check)
    for operand in node[1][1:]:
        check()
        result = combine(result, _evaluate(operand, columns, check))
    return result
