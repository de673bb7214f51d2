"""A small stand-in for the cleaning service: an HTTP server on 127.0.0.1 in a thread
of the test process, answering every GET with a configured body and recording each
query it receives."""
import http.server
import json
import threading
import urllib.parse

PATH = "/quorwebapi/quortime/GetCleaningData"
PARAMETERS = ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]


class FakeCleaningService:
    def __init__(self, responder=None):
        self.queries = []  # (raw path, path, {name: [decoded values]})
        self.status = 200
        self.body = "{}"
        # responder(parameters) -> body, for answers that depend on the query
        self.responder = responder
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                parsed = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
                service.queries.append((self.path, parsed.path, query))
                text = service.body
                if service.responder is not None:
                    text = service.responder({k: v[0] for k, v in query.items()})
                body = text.encode("utf-8")
                self.send_response(service.status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def answer(self, clear_data, before=None, after=None, status=200):
        """Answers with cleaned series (one list per point)."""
        rows = len(clear_data[0]) if clear_data else 0
        self.body = json.dumps({"ClearData": clear_data,
                                "BeforeCleanSamNum": rows + 10 if before is None else before,
                                "AfterCleanSamNum": rows if after is None else after})
        self.status = status

    def last_parameters(self):
        """The five parameters of the last query, decoded."""
        _, path, query = self.queries[-1]
        assert path == PATH
        assert sorted(query) == sorted(PARAMETERS)
        assert all(len(values) == 1 for values in query.values())
        return {name: query[name][0] for name in PARAMETERS}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)
