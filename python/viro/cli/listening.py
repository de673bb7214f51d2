"""The access rule of a command's listener (``viro serve``, ``viro watch --http``): a
listener any other machine may reach needs a token file, whose token every request
must then carry; on a loopback address the token is optional."""
from viro import tokens
from viro.addresses import loopback

from .common import CommandError


def listener_token(host, token_file, given, guide=""):
    """The token of a listener on ``host``: read from ``token_file``, None without one,
    which a host off loopback is refused (``given``, the option and its value as given,
    and ``guide``, where to read more, in the refusal)."""
    if token_file is not None:
        return tokens.read_token_file(token_file)
    if not loopback(host):
        raise CommandError("%s may be reached from other machines: give --token-file "
                           "FILE%s, or serve on 127.0.0.1" % (given, guide))
    return None
