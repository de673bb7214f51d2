"""Writing float arrays as JSON number texts, vectorised.

An answer can hold millions of values; the standard JSON writer spends about a
microsecond on each. Here every value is written with 15 significant digits (trailing
zeros dropped), all at once with numpy: a decimal with at most 15 significant digits,
the way plant values are exported, reads back as the very same float, and any other
value to within one part in 10**15. Magnitudes from 1e-4 to below 1e16 are written in
positional form ("123.456", "0.00012", "5.0"), others in exponent form ("1.5e-07" is
written "1.5e-7", "2e+20"); every text has a point or an exponent, so a reader takes it
as a float. An array holding a magnitude outside 1e-290 to 1e290 (zero aside) is
written value by value with Python's own shortest form instead.

How: each value becomes a row of source characters (sign, the 15 digits, the exponent's
digits and the fixed characters "0", ".", "e"), and a layout table, indexed by the
value's exponent and number of significant digits, says which source character goes to
each place of the text; one gather lays every row out.
"""
import numpy as np

DIGITS = 15
_TINY, _HUGE = 1e-290, 1e290

# Source bytes of a row, laid out so that the four-digit chunks are aligned words.
_BLANK, _SIGN, _ZERO, _POINT, _E, _EXP_SIGN, _COMMA = range(7)
_DIGIT = 9                     # 15 digits from here (byte 8 is the top chunk's padding)
_EXP_DIGIT = 25                # 3 exponent digits from here (byte 24 is padding)
_SOURCE = 28
_WIDTH = 23                    # longest text (22) and the comma

_POSITIONAL_LOW, _POSITIONAL_HIGH = -4, 15
_SCIENTIFIC = (_POSITIONAL_HIGH - _POSITIONAL_LOW + 1) * DIGITS  # first scientific key


def _layouts():
    table = np.full((_SCIENTIFIC + 3 * DIGITS, _WIDTH), _BLANK, dtype=np.int32)

    def put(key, places):
        table[key, :len(places)] = places
        table[key, _WIDTH - 1] = _COMMA

    for exponent in range(_POSITIONAL_LOW, _POSITIONAL_HIGH + 1):
        for last in range(DIGITS):
            digits = [_DIGIT + k for k in range(last + 1)]
            if exponent >= 0:
                whole = [_DIGIT + k if k < DIGITS else _ZERO for k in range(exponent + 1)]
                tail = digits[exponent + 1:] or [_ZERO]
                places = [_SIGN] + whole + [_POINT] + tail
            else:
                places = [_SIGN, _ZERO, _POINT] + [_ZERO] * (-exponent - 1) + digits
            put((exponent - _POSITIONAL_LOW) * DIGITS + last, places)
    for width in (1, 2, 3):
        for last in range(DIGITS):
            mantissa = [_DIGIT] + ([_POINT] + [_DIGIT + k for k in range(1, last + 1)]
                                   if last else [])
            exponent = [_E, _EXP_SIGN] + [_EXP_DIGIT + k for k in range(width)]
            put(_SCIENTIFIC + (width - 1) * DIGITS + last, [_SIGN] + mantissa + exponent)
    return table


_LAYOUT = _layouts()
_CHUNK = np.frombuffer("".join("%04d" % k for k in range(10000)).encode(), dtype=np.uint32)
_TRAILING = np.array([4] + [len(str(k)) - len(str(k).rstrip("0")) for k in range(1, 10000)],
                     dtype=np.int64)
_POWER = 10.0 ** np.arange(0, 308)
_FIXED = np.frombuffer(b" -0.e+,0", dtype=np.uint32)


def _mantissa(magnitude, exponent):
    shift = DIGITS - 1 - exponent
    up = magnitude * _POWER[np.clip(shift, 0, None)]
    down = magnitude / _POWER[np.clip(-shift, 0, None)]
    return np.rint(np.where(shift >= 0, up, down)).astype(np.int64)


def join(values):
    """The JSON texts of finite float values, joined by commas, as bytes."""
    x = np.asarray(values, dtype=np.float64).ravel()
    rows = x.size
    if rows == 0:
        return b""
    if not np.isfinite(x).all():
        raise ValueError("only finite values can be written as JSON numbers")
    magnitude = np.abs(x)
    zero = magnitude == 0
    if ((magnitude < _TINY) & ~zero).any() or (magnitude > _HUGE).any():
        return ",".join(map(repr, x.tolist())).encode("ascii")
    magnitude[zero] = 1.0
    exponent = np.floor(np.log10(magnitude)).astype(np.int64)
    mantissa = _mantissa(magnitude, exponent)
    for _ in range(2):  # log10 may be one off next to a power of ten; so may rounding
        high = mantissa >= 10 ** DIGITS
        low = mantissa < 10 ** (DIGITS - 1)
        fix = high | low
        if not fix.any():
            break
        exponent += high
        exponent -= low
        mantissa[fix] = _mantissa(magnitude[fix], exponent[fix])
    mantissa[zero] = 0
    exponent[zero] = 0

    top, rest = np.divmod(mantissa, 10 ** 12)
    second, rest = np.divmod(rest, 10 ** 8)
    third, fourth = np.divmod(rest, 10 ** 4)
    trailing = _TRAILING[fourth]
    for chunk, before in ((third, 4), (second, 8), (top, 12)):
        trailing = np.where(trailing == before, before + _TRAILING[chunk], trailing)
    last = np.where(zero, 0, DIGITS - 1 - np.minimum(trailing, DIGITS - 1))

    source = np.empty((rows, _SOURCE), dtype=np.uint8)
    words = source.view(np.uint32)
    words[:, :2] = _FIXED
    words[:, 2] = _CHUNK[top]
    words[:, 3] = _CHUNK[second]
    words[:, 4] = _CHUNK[third]
    words[:, 5] = _CHUNK[fourth]
    source[x < 0, _SIGN] = ord("-")
    source[x >= 0, _SIGN] = ord(" ")

    positional = (exponent >= _POSITIONAL_LOW) & (exponent <= _POSITIONAL_HIGH)
    key = (exponent - _POSITIONAL_LOW) * DIGITS + last
    if not positional.all():
        power = np.abs(exponent)
        width = 1 + (power >= 10) + (power >= 100)
        key = np.where(positional, key, _SCIENTIFIC + (width - 1) * DIGITS + last)
        source[:, _EXP_SIGN] = np.where(exponent < 0, ord("-"), ord("+"))
        shown = np.where(width == 3, power, np.where(width == 2, power * 10, power * 100))
        words[:, 6] = _CHUNK[shown]
    offset = np.int32 if rows * _SOURCE < 2 ** 31 else np.int64
    places = _LAYOUT[key].astype(offset, copy=False)
    places += (np.arange(rows, dtype=offset) * _SOURCE)[:, None]
    text = np.take(source.reshape(-1), places.reshape(-1))
    return text[text != ord(" ")][:-1].tobytes()


def array(values):
    """A JSON array of finite float values, as bytes."""
    return b"[" + join(values) + b"]"
