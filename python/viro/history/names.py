"""Point names: the characters a name may not hold, the form a name is shown in, and
the stored names nearest to one that is not stored.

A name may hold any character but the control characters (C0 U+0000-U+001F, DEL
U+007F, C1 U+0080-U+009F): the import refuses those, and wherever a name that came
from elsewhere (a model file, an older store) is printed, ``shown`` writes them as
escapes, so a name cannot move the cursor or recolour a terminal.
"""
import difflib
import re

_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def has_control(name):
    return _CONTROL.search(name) is not None


def _escape(match):
    return "\\x%02x" % ord(match.group())


def shown(name):
    """``name`` with its control characters written as \\xNN escapes."""
    return _CONTROL.sub(_escape, str(name))


def nearest(name, stored, n=3, besides=()):
    """The stored names nearest to ``name``: those equal to it but for letter case
    first, then those difflib finds alike, leaving out the names in ``besides`` (the
    other points a list already names: ``name`` is none of them)."""
    folded = str(name).casefold()
    same = [known for known in stored if known.casefold() == folded]
    others = set(besides)
    alike = difflib.get_close_matches(str(name), [known for known in stored
                                                  if known not in others], n=n, cutoff=0.6)
    return list(dict.fromkeys(same + alike))[:n]
