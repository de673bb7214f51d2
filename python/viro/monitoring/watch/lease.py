"""One watcher per model and store: a lock the operating system holds for the watching
process (flock on ``STORE.watchers/MODEL.lock``) and drops when the process ends,
however it ends (SIGKILL too), so a stale lease never keeps a new watcher out. The file
names the holder's pid and host for the refusal."""
import fcntl
import os
import socket

from viro.errors import ViroError


class Watched(ViroError):
    pass


def folder(store_path):
    return os.path.abspath(store_path) + ".watchers"


def take(store_path, model):
    """Holds the lease of ``model`` on the store at ``store_path``: returns the open
    lock file (the lease lasts while it is open); Watched when another process holds
    it."""
    os.makedirs(folder(store_path), exist_ok=True)
    path = os.path.join(folder(store_path), model + ".lock")
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    lock = os.fdopen(descriptor, "r+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = lock.read().strip() or "another process"
        lock.close()
        raise Watched("the model %s is watched already on %s, by %s"
                      % (model, store_path, holder)) from None
    lock.seek(0)
    lock.truncate()
    lock.write("pid %d on %s\n" % (os.getpid(), socket.gethostname()))
    lock.flush()
    return lock
