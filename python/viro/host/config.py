"""Settings of the example host application.

``_CLEAN_IP``: address (host:port) of the cleaning service, from the environment
variable VIRO_CLEAN_IP, by default a service on this machine.

``_CLEAN_TIMEOUT`` (optional): how long VIRO_Train's query may wait, in seconds: one
number for both the connection and the answer, or a (connect, read) pair. From
VIRO_CLEAN_TIMEOUT ("30" or "10,300") when set; without it VIRO_Train waits at most
10 s to connect and 120 s for the answer.
"""
import os

_CLEAN_IP = os.environ.get("VIRO_CLEAN_IP", "127.0.0.1:8080")

_timeout = os.environ.get("VIRO_CLEAN_TIMEOUT")
if _timeout:
    _parts = tuple(float(part) for part in _timeout.split(","))
    _CLEAN_TIMEOUT = _parts[0] if len(_parts) == 1 else _parts[:2]
