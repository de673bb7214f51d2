"""Time texts of the plant history: "YYYY-MM-DD HH:MM:SS" in the plant's local time.

Times are kept naive: a text is turned into whole seconds since 1970-01-01 00:00:00 of
the same (local) clock, with no time-zone or daylight-saving conversion, and back. Two
texts an hour apart on the wall clock are 3600 s apart, whatever the plant's clock did
in between.
"""
import datetime
import re

_PATTERN = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")
_EPOCH = datetime.datetime(1970, 1, 1)
_SECOND = datetime.timedelta(seconds=1)
FORMAT = "YYYY-MM-DD HH:MM:SS"


class TimeTextError(ValueError):
    pass


def parse(text):
    """Seconds since 1970-01-01 00:00:00 (naive) of a time text; TimeTextError when the
    text is not of the form YYYY-MM-DD HH:MM:SS or names no real date and time."""
    match = _PATTERN.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise TimeTextError("bad time text %r: expected %s" % (text, FORMAT))
    try:
        moment = datetime.datetime(*(int(part) for part in match.groups()))
    except ValueError as error:
        raise TimeTextError("bad time text %r: %s" % (text, error)) from None
    return (moment - _EPOCH) // _SECOND


def format(seconds):
    """The time text of whole seconds since 1970-01-01 00:00:00 (naive)."""
    return (_EPOCH + datetime.timedelta(seconds=int(seconds))).strftime("%Y-%m-%d %H:%M:%S")
