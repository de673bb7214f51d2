"""Writing a file atomically: the bytes go to a temporary file in the same folder, which
is renamed over the target once complete, so a reader never sees half a file and a
failure leaves the previous file (or none) in place."""
import contextlib
import os
import tempfile


@contextlib.contextmanager
def replacing(path):
    """A binary file to write ``path``'s new contents into, piece by piece; it replaces
    ``path`` when the block ends normally and is removed when the block raises. OSError
    when it cannot be written."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(path),
                                         suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            yield f
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def write_bytes(path, data):
    """Writes ``data`` to ``path`` atomically; OSError when it cannot."""
    with replacing(path) as f:
        f.write(data)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
