"""The access token the cleaning service and its clients share: read from a file only
its owner may read, sent as ``Authorization: Bearer <token>``, compared in constant
time. No message ever shows the token itself.

A token file holds one token: 16 to 1024 visible ASCII characters (no blanks), with
surrounding blanks and line ends ignored. It must be a regular file that grants no
right to its group or to others (``chmod 600 FILE``), as ssh asks of a private key: a
token that others on the machine can read guards nothing, so such a file is refused,
not merely warned about. ``python -c "import secrets; print(secrets.token_urlsafe(32))"``
makes a good one.
"""
import hmac
import os
import re
import stat

from viro.errors import ViroError

MIN_LENGTH = 16
MAX_LENGTH = 1024
_TOKEN = re.compile(r"[\x21-\x7e]+")
_BEARER = re.compile(r"Bearer +(\S+) *", re.IGNORECASE)


class TokenFileError(ViroError, ValueError):
    """The token file cannot be used; the text says why in one line."""


def read_token_file(path):
    """The token in the file at ``path``; TokenFileError when it cannot be used."""
    try:
        # not blocking: a FIFO put in the file's place is refused, not waited on
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as handle:
            status = os.fstat(handle.fileno())
            if not stat.S_ISREG(status.st_mode):
                raise TokenFileError("the token file %s is not a regular file" % path)
            if status.st_mode & 0o077:
                raise TokenFileError(
                    "the token file %s may be read by others (mode %03o); make it the "
                    "owner's alone: chmod 600 %s" % (path, stat.S_IMODE(status.st_mode), path))
            raw = handle.read(MAX_LENGTH + 3)
    except OSError as error:
        raise TokenFileError("cannot read the token file %s: %s"
                             % (path, error.strerror or error)) from None
    try:
        token = raw.decode("ascii").strip()
    except UnicodeDecodeError:
        token = None
    if token is None or not _TOKEN.fullmatch(token) or not (
            MIN_LENGTH <= len(token) <= MAX_LENGTH):
        raise TokenFileError("the token file %s does not hold one token of %d to %d visible "
                             "ASCII characters" % (path, MIN_LENGTH, MAX_LENGTH))
    return token


def header(token):
    """The request header that carries ``token``."""
    return {"Authorization": "Bearer " + token}


def admits(token, authorization):
    """Whether the text of an Authorization header carries ``token``; the comparison
    takes the same time wherever the two differ."""
    found = _BEARER.fullmatch(authorization or "")
    offered = found.group(1) if found else ""
    return hmac.compare_digest(offered.encode("utf-8", "surrogateescape"),
                               token.encode("ascii"))
