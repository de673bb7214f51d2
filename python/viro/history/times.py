"""Time texts of the plant history, and the time zones they are read and shown in.

The store's own texts are "YYYY-MM-DD HH:MM:SS" (``parse``, ``format``): whole seconds
since 1970-01-01 00:00:00 of the store's time base (see ``clock``), turned into a text
and back with no time-zone or daylight-saving conversion. Training requests and the
cleaning service's queries hold these texts.

Plant exports write times in more forms; ``reader`` reads them as a ``Moment``: the
wall-clock seconds the text names and, when the text carries one, its offset from UTC.
Without a format it takes "YYYY-MM-DD HH:MM:SS", with "T" for the blank, without the
seconds, with a fraction of a second (dropped: the store keeps whole seconds), with "/"
for "-", and with an ISO 8601 offset ("+01:00", "+0100", "+01", "Z"); with a format
(strftime codes, e.g. "%d.%m.%Y %H:%M") it takes that form only.

``zone`` names an IANA time zone (zoneinfo, the system's zone data); ``to_utc`` turns
a wall-clock time of a zone into UTC seconds, telling a time that the zone's clocks
passed twice (the autumn hour) or skipped (the spring hour).
"""
import collections
import functools
import datetime
import re
import zoneinfo

from viro.errors import ViroError

_PATTERN = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")
_FORMS = re.compile(
    r"([0-9]{4})([-/])([0-9]{2})\2([0-9]{2})[T ]([0-9]{2}):([0-9]{2})"
    r"(?::([0-9]{2})(?:[.,][0-9]+)?)? ?(?:([Zz])|([+-])([0-9]{2})(?::?([0-9]{2}))?)?")
_EPOCH = datetime.datetime(1970, 1, 1)
_SECOND = datetime.timedelta(seconds=1)
FORMAT = "YYYY-MM-DD HH:MM:SS"
FORMS = ("YYYY-MM-DD HH:MM[:SS[.fff]], with T or a blank, / or -, and an optional "
         "offset (+01:00, Z)")


class TimeTextError(ViroError, ValueError):
    pass


def parse(text):
    """Seconds since 1970-01-01 00:00:00 (naive) of a time text; TimeTextError when the
    text is not of the form YYYY-MM-DD HH:MM:SS or names no real date and time."""
    match = _PATTERN.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise TimeTextError("bad time text %r: expected %s" % (text, FORMAT))
    return _seconds(text, *(int(part) for part in match.groups()))


def _seconds(text, *parts):
    try:
        moment = datetime.datetime(*parts)
    except ValueError as error:
        raise TimeTextError("bad time text %r: %s" % (text, error)) from None
    return (moment - _EPOCH) // _SECOND


def format(seconds):
    """The time text of whole seconds since 1970-01-01 00:00:00 (naive)."""
    return (_EPOCH + datetime.timedelta(seconds=int(seconds))).strftime("%Y-%m-%d %H:%M:%S")


# A time text read: ``wall`` the seconds since 1970-01-01 00:00:00 of the clock the text
# is written in, ``offset`` that clock's seconds east of UTC when the text says (the UTC
# seconds are wall - offset), else None.
Moment = collections.namedtuple("Moment", "wall offset")


def _read_forms(text, hint=", or give --time-format"):
    match = _FORMS.fullmatch(text)
    if match is None:
        raise TimeTextError("bad time text %r: expected %s%s" % (text, FORMS, hint))
    (year, _, month, day, hour, minute, second, utc, sign, offset_hours,
     offset_minutes) = match.groups()
    wall = _seconds(text, int(year), int(month), int(day), int(hour), int(minute),
                    int(second or 0))
    if utc:
        return Moment(wall, 0)
    if sign is None:
        return Moment(wall, None)
    if int(offset_hours) > 23 or int(offset_minutes or 0) > 59:
        raise TimeTextError("bad time text %r: an offset of at most 23:59" % text)
    offset = 3600 * int(offset_hours) + 60 * int(offset_minutes or 0)
    return Moment(wall, -offset if sign == "-" else offset)


def reader(form=None, formats=True):
    """A function reading a time text as a Moment: the built-in forms (see above) or,
    given ``form``, that strftime format; it raises TimeTextError naming the text (and,
    where ``formats``, that --time-format reads other forms: false for the times of
    options such as --from, which take the built-in forms only)."""
    if form is None:
        return _read_forms if formats else functools.partial(_read_forms, hint="")

    def read(text):
        try:
            moment = datetime.datetime.strptime(text, form)
        except ValueError:
            raise TimeTextError("bad time text %r: expected --time-format %r"
                                % (text, form)) from None
        offset = moment.utcoffset()
        wall = (moment.replace(tzinfo=None) - _EPOCH) // _SECOND
        return Moment(wall, None if offset is None else offset // _SECOND)

    return read


def zone(name):
    """The IANA time zone ``name`` (zoneinfo); TimeTextError when there is none."""
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, TypeError):
        raise TimeTextError("unknown time zone %r: give an IANA name such as "
                            "Europe/Berlin or UTC" % name) from None


ONCE, TWICE, SKIPPED = "once", "twice", "skipped"


def to_utc(wall, where):
    """(first, second, how) for the wall-clock seconds ``wall`` in zone ``where``: the
    UTC seconds of the time's first and second pass and whether the clocks showed it
    ONCE (first == second), TWICE (the autumn hour: first before the change, second
    after) or SKIPPED it (the spring hour: the two are the readings with the offsets
    before and after the change)."""
    moment = _EPOCH + datetime.timedelta(seconds=int(wall))
    before = moment.replace(tzinfo=where, fold=0).utcoffset() // _SECOND
    after = moment.replace(tzinfo=where, fold=1).utcoffset() // _SECOND
    how = ONCE if before == after else TWICE if before > after else SKIPPED
    return wall - before, wall - after, how


def in_zone(seconds, where):
    """(text, offset seconds) of the UTC seconds ``seconds`` on the clock of ``where``."""
    moment = datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc)
    local = moment.astimezone(where)
    return local.strftime("%Y-%m-%d %H:%M:%S"), local.utcoffset() // _SECOND


def offset_text(offset):
    sign = "-" if offset < 0 else "+"
    minutes = abs(offset) // 60
    return "%s%02d:%02d" % (sign, minutes // 60, minutes % 60)
