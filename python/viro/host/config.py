"""Settings of the example host application.

``_CLEAN_IP``: address (host:port) of the cleaning service, from the environment
variable VIRO_CLEAN_IP, by default a service on this machine.

``_CLEAN_TIMEOUT`` (optional): how long VIRO_Train's query may wait, in seconds: one
number for both the connection and the answer, or a (connect, read) pair. From
VIRO_CLEAN_TIMEOUT ("30" or "10,300") when set; without it VIRO_Train waits at most
10 s to connect and 120 s for the answer. Any other text is refused when this module is
imported, with a ValueError that names the variable.
"""
import math
import os


def _seconds(text):
    """VIRO_CLEAN_TIMEOUT's text as one number of seconds or a (connect, read) pair."""
    try:
        parts = tuple(float(part) for part in text.split(","))
    except ValueError:
        parts = ()
    if len(parts) not in (1, 2) or not all(0 < part < math.inf for part in parts):
        raise ValueError("VIRO_CLEAN_TIMEOUT=%r: give seconds above 0, one number or "
                         "CONNECT,READ (\"30\" or \"10,300\")" % text)
    return parts[0] if len(parts) == 1 else parts


_CLEAN_IP = os.environ.get("VIRO_CLEAN_IP", "127.0.0.1:8080")

if os.environ.get("VIRO_CLEAN_TIMEOUT"):
    _CLEAN_TIMEOUT = _seconds(os.environ["VIRO_CLEAN_TIMEOUT"])
