"""The numbers of plant exports: decimal numbers with "." or, given, "," as the decimal
mark ("12.5", "-3", "1.2e3"; "12,5" with a decimal comma). A thousands separator
("1,234.5", "1.234,5", "1 234") is refused rather than misread: a number with one is an
error naming it."""
import re

MARKS = (".", ",")
_NUMBERS = {
    ".": re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"),
    ",": re.compile(r"[+-]?(?:[0-9]+,?[0-9]*|,[0-9]+)(?:[eE][+-]?[0-9]+)?"),
}
_GROUPED = re.compile(r"[+-]?[0-9]{1,3}(?:([,. '\u00a0\u202f])[0-9]{3})+(?:[.,][0-9]*)?")
_OTHER_MARK = {".": re.compile(r"[+-]?[0-9]*,[0-9]+"), ",": re.compile(r"[+-]?[0-9]*\.[0-9]+")}


class NumberError(ValueError):
    pass


class Numbers:
    """Reads the value cells of one import (decimal mark ``mark``)."""

    def __init__(self, mark="."):
        if mark not in MARKS:
            raise NumberError("the decimal mark is '.' or ',', not %r" % mark)
        self.mark = mark
        self._pattern = _NUMBERS[mark]

    def is_number(self, text):
        return self._pattern.fullmatch(text.strip()) is not None

    def value(self, text):
        """The float of a cell, None for an empty one; NumberError says why a text is
        not a number."""
        text = text.strip()
        if not text:
            return None
        if not self._pattern.fullmatch(text):
            raise NumberError("%r is not a number%s" % (text, self._why(text)))
        value = float(text if self.mark == "." else text.replace(",", "."))
        if value != value or value in (float("inf"), float("-inf")):
            raise NumberError("%r is not a finite number" % text)
        return value

    def _why(self, text):
        if self.mark == "." and _OTHER_MARK["."].fullmatch(text):
            return " (a decimal comma? --decimal , reads it)"
        grouped = _GROUPED.fullmatch(text)
        if grouped and grouped.group(1) != self.mark:
            return " (thousands separators are refused: write the number without them)"
        if self.mark == "," and _OTHER_MARK[","].fullmatch(text):
            return " (a decimal point, but --decimal , was given)"
        return ""
