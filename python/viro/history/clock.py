"""A store's time base, and how the commands read and show its times.

Every history store keeps its times as whole seconds in one time base, recorded in the
store (``HistoryStore.time_base``):

- ``UTC``: seconds since 1970-01-01 00:00:00 UTC. A store made by an import with
  --timezone or of times with an offset keeps UTC; the daylight-saving hours are then
  two separate hours, as in reality.
- ``local``: the plant's own clock, no zone: seconds since 1970-01-01 00:00:00 of the
  clock the texts were written in, with no daylight-saving conversion. A store made
  before time bases were recorded is such a store (and is marked so at its next write),
  and so is one made by an import of times without offset or --timezone.

The training request, the cleaning service's query and every time option (--from, --to)
are texts in the store's base; ``Clock`` reads a command's times and shows the store's.
Given a zone (``--timezone``, on a UTC store only), it reads local times of that zone
(a time the clocks passed twice is its first pass; a time with an offset says which)
and shows times on that zone's clock.
"""
from viro.errors import ViroError
from viro.history import times

UTC, LOCAL = "UTC", "local"


class ClockError(ViroError, ValueError):
    pass


def label(base):
    return "UTC" if base == UTC else "the store's own clock (no time zone)"


class Clock:
    """The times of a store of time base ``base``, read and shown in ``zone_name`` when
    given (a UTC store only) or else in the store's base."""

    def __init__(self, base, zone_name=None):
        self.base = base
        self.zone_name = zone_name
        self.zone = None
        if zone_name is not None:
            if base != UTC:
                raise ClockError("--timezone needs a store in UTC; this one keeps the "
                                 "plant's own clock without a zone, so its times are "
                                 "given and shown as they are stored")
            try:
                self.zone = times.zone(zone_name)
            except times.TimeTextError as error:
                raise ClockError(str(error)) from None
        self._read = times.reader(formats=False)  # --from and the like: the built-in forms

    @property
    def label(self):
        """Which clock the times are in, for a heading or a line."""
        return self.zone_name if self.zone is not None else label(self.base)

    def seconds(self, text, option):
        """The store's seconds of a time text given as ``option``; ClockError says why
        a text cannot be read."""
        try:
            moment = self._read(text.strip())
        except times.TimeTextError as error:
            raise ClockError("%s: %s" % (option, error)) from None
        if moment.offset is not None:
            if self.base != UTC:
                raise ClockError("%s %s: a time with an offset needs a store in UTC; "
                                 "this one keeps the plant's own clock" % (option, text))
            return moment.wall - moment.offset
        if self.zone is None:
            return moment.wall
        first, _, how = times.to_utc(moment.wall, self.zone)
        if how == times.SKIPPED:
            raise ClockError("%s %s: no such time in %s (the clocks went forward)"
                             % (option, text, self.zone_name))
        return first

    def text(self, seconds):
        """The time text of the store's ``seconds`` on the clock shown."""
        if self.zone is None:
            return times.format(seconds)
        return times.in_zone(seconds, self.zone)[0]

    def stamp(self, seconds):
        """As ``text``, with the offset of the clock shown when it has a zone (so that
        the hour the clocks pass twice reads unambiguously)."""
        if self.zone is None:
            return times.format(seconds)
        text, offset = times.in_zone(seconds, self.zone)
        return text + times.offset_text(offset)
