"""Addresses a viro server listens on: ``HOST:PORT`` texts, and whether a host can be
reached from this machine only."""
import ipaddress
import socket

from viro.errors import ViroError


class AddressError(ViroError, ValueError):
    """An address text that names no host and port; the text says why in one line."""


def loopback(host):
    """Whether every address ``host`` names is a loopback one (127.0.0.0/8, ::1)."""
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        pass
    try:
        found = socket.getaddrinfo(host, None)
    except (OSError, UnicodeError):
        return False
    return bool(found) and all(ipaddress.ip_address(entry[4][0].split("%")[0]).is_loopback
                               for entry in found)


def host_port(text, option):
    """(host, port) of ``HOST:PORT`` (an IPv6 host in brackets: ``[::1]:8080``); port 0
    asks for a free one. AddressError names ``option`` when the text is not one."""
    host, colon, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not colon or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise AddressError("%s %s is not HOST:PORT with a port of 0 to 65535 (e.g. "
                           "127.0.0.1:8080)" % (option, text))
    return host, int(port)
