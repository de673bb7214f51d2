"""Where events go: ``--notify URL`` (an HTTP POST of the event as JSON, with
``Idempotency-Key: ID:EVENT``; a 2xx answer is delivery) and ``--exec CMD`` (CMD run
with the event on its standard input, split into words as a POSIX shell would with
shlex and run without a shell; exit status 0 is delivery). A failure is a
DeliveryError whose text says why in a few words."""
import http.client
import shlex
import subprocess
import urllib.error
import urllib.parse
import urllib.request

from viro.errors import ViroError

POST_WAIT = 10.0    # seconds a target has to answer a POST
EXEC_WAIT = 60.0    # seconds a command has to take an event


class DeliveryError(Exception):
    pass


class TargetError(ViroError):
    """A target that cannot be used at all (a bad URL, an empty command)."""


class Notify:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.netloc:
            raise TargetError("--notify %s: give an http:// or https:// URL" % url)
        self.url = url
        self.key = "notify " + url

    def send(self, body, idempotency_key):
        request = urllib.request.Request(self.url, data=body, method="POST", headers={
            "Content-Type": "application/json", "Idempotency-Key": idempotency_key})
        try:
            with urllib.request.urlopen(request, timeout=POST_WAIT) as answer:
                answer.read()
        except urllib.error.HTTPError as error:
            raise DeliveryError("HTTP %d %s" % (error.code, error.reason)) from None
        except urllib.error.URLError as error:
            raise DeliveryError(str(getattr(error.reason, "strerror", None)
                                    or error.reason)) from None
        except TimeoutError:
            raise DeliveryError("no answer in %g s" % POST_WAIT) from None
        except http.client.HTTPException as error:
            raise DeliveryError("not an HTTP answer (%s)" % type(error).__name__) from None
        except OSError as error:
            raise DeliveryError(error.strerror or str(error)) from None


class Exec:
    def __init__(self, command):
        try:
            self.words = shlex.split(command)
        except ValueError as error:
            raise TargetError("--exec %s: %s" % (command, error)) from None
        if not self.words:
            raise TargetError("--exec needs a command")
        self.key = "exec " + command

    def send(self, body, idempotency_key):
        try:
            done = subprocess.run(self.words, input=body, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=EXEC_WAIT)
        except subprocess.TimeoutExpired:
            raise DeliveryError("still running after %g s" % EXEC_WAIT) from None
        except OSError as error:
            raise DeliveryError("cannot run %s: %s" % (self.words[0], error.strerror)) \
                from None
        if done.returncode != 0:
            said = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise DeliveryError("exit status %d%s" % (done.returncode,
                                                      (": " + said[-1]) if said else ""))
