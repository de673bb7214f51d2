"""What ``viro train`` tells about a run: the request and the query with -v, and the
one-line reason of a failure:
the service's own reason for a refusal (a condition error pointed into the condition
the user wrote), an unreachable service without its long URL, the cleaning's counts."""
import re
import urllib.parse

from viro import request as reading
from viro.history import names
from viro.training import checks

WIDTH = 100  # characters of a value shown before it is cut
_POSITION = re.compile(r"^Constraint: (.*) \(at character ([0-9]+)\)$", re.S)
_ERRNO = re.compile(r"\[Errno -?[0-9]+\] ([^'\"\n)]+)")
_URL = re.compile(r"(?:https?://[^\s'\"]*|/quorwebapi/[^\s'\"]*)")


def _cut(text, width=WIDTH):
    text = names.shown(text)  # a request's point names may hold control characters
    return text if len(text) <= width else text[:width - 1] + "\u2026"


def _without_urls(text):
    """The text with each URL replaced by a mark (-v shows the query once, above)."""
    return _URL.sub("<the query URL>", text)


def request_lines(request, path):
    """The -v lines about a request (already checked)."""
    train = request.get("Train_Data", {}) if isinstance(request, dict) else {}
    lines = ["request     %s" % path]
    points = reading.point_names_or_none(request)
    if points is not None:
        lines.append("points      %d: %s" % (len(points), _cut(train["points"])))
    try:
        periods = reading.periods(request)
    except reading.UNREADABLE:
        periods = []
    if periods:
        shown = "; ".join("%s .. %s" % period for period in periods)
        lines.append("periods     %d: %s" % (len(periods), _cut(shown)))
    if "interval" in train:
        lines.append("interval    %s ms (the sampling period and the epoch limit)"
                     % train["interval"])
    lines.append("layer       %s" % (request.get("layer"),))
    lines.append("condition   %s" % _cut(request.get("conditon")))
    try:
        bounds = reading.bounded_points(request)
    except reading.UNREADABLE:
        bounds = []
    for name, lower, upper in bounds:
        lines.append("bound       %s < %s < %s" % (lower, names.shown(name), upper))
    if request.get("smote"):
        lines.append("oversample  %s" % _cut(request.get("smote_config")))
    return "\n".join(lines)


def query_lines(url):
    """The query, once, each decoded parameter cut to a line."""
    parts = urllib.parse.urlsplit(url)
    lines = ["query       %s://%s%s (%d characters), decoded:" % (
        parts.scheme, parts.netloc, parts.path, len(url))]
    for name, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        lines.append("              %-20s %s" % (name, _cut(value)))
    return lines


def run_lines(run, request):
    """The -v lines about a run: its query, its sample matrix and its epochs."""
    lines = query_lines(run.query_url) if run.query_url else []
    if run.answer_status is not None:
        lines.append("answer      HTTP %s" % run.answer_status)
    if run.samples_shape:
        lines.append("trained on  %s" % " x ".join(str(n) for n in run.samples_shape))
    if run.count is not None:
        try:
            limit = request["Train_Data"]["interval"]
        except (KeyError, TypeError):
            limit = "?"
        error = ", last epoch's error %.6g" % run.spe[-1] if run.spe is not None and \
            len(run.spe) else ""
        lines.append("epochs      %d of at most %s%s" % (run.count, limit, error))
    return "\n".join(lines)


def cleaning_counts(service):
    if service is None or service.last_cleaned is None:
        return ""
    return " (cleaning kept %d of %d grid rows)" % (service.last_cleaned.after,
                                                   service.last_cleaned.before)


def _parameter(url, wanted):
    for name, value in urllib.parse.parse_qsl(urllib.parse.urlsplit(url or "").query,
                                              keep_blank_values=True):
        if name == wanted:
            return value
    return None


def _refusal(message, request, constraint):
    found = _POSITION.match(message)
    if not found:
        return "the cleaning service refused the query: %s" % message
    reason, position = found.group(1), int(found.group(2))
    # the position counts in the constraint the module built; find it in the user's text
    at = None if constraint is None else checks.condition_position(
        request, constraint, position)
    if at is not None:
        return "the cleaning service refused the condition: %s (at character %d of " \
               "`conditon`: %r)" % (reason, at, request["conditon"])
    return "the cleaning service refused the constraint built from `limit` and `uplow`: " \
           "%s (at character %d of %s)" % (reason, position, _cut(repr(constraint)))


def failure(outcome, request, address, service, verbose):
    """What a failed run prints: with ``verbose`` the traceback first, then one line."""
    run = outcome.run
    text = outcome.error_text.rstrip("\n")
    last = text.splitlines()[-1] if text.strip() else "unknown failure"
    lines = [_without_urls(text), ""] if verbose else []
    message = run.service_message
    if message is None and service is not None and run.answer_status not in (None, 200):
        message = service.last_refusal
    if run.answer_status not in (None, 200):
        if message:
            lines.append("viro train: " + _refusal(
                message, request, _parameter(run.query_url, "Constraint")))
        else:
            lines.append("viro train: the cleaning service answered HTTP %s without a "
                         "reason" % run.answer_status)
    elif run.query_url is not None and run.answer is None:
        reason = _ERRNO.findall(text)
        if reason:
            reason = reason[-1].strip()
        elif "Timeout" in last or "timed out" in last:
            reason = "no answer in time"
        else:
            reason = _without_urls(last)
        lines.append("viro train: cannot reach the cleaning service at %s: %s"
                     % (address, reason))
    elif service is not None and service.last_cleaned is not None \
            and service.last_cleaned.after < 2:
        lines.append("viro train: cleaning left %d of %d samples; widen the periods or "
                     "loosen the condition" % (service.last_cleaned.after,
                                               service.last_cleaned.before))
    else:
        lines.append("viro train: training failed: %s%s" % (
            _without_urls(last), "" if verbose else " (-v shows the traceback)"))
    return "\n".join(lines)
