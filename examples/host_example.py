"""A host application in a few lines: train a model from a training request.

    python examples/host_example.py [REQUEST.json]

Without a request file it trains the sample request below. It starts a small stand-in
cleaning service on a free loopback port (synthetic, correlated series for whatever
points are asked for), points the example host's config at it, calls clearmain and
prints the final document. Point VIRO_CLEAN_IP at a real service and drop the stand-in
to train on plant history.
"""
import ast
import http.server
import json
import os
import sys
import threading
import urllib.parse

import numpy as np

import viro.host

SAMPLE_REQUEST = {
    "layer": [5, 2, 5],
    "Train_Data": {
        "time": "2020-10-14 04:10:28,2020-10-17 14:53:00;2021-04-07 07:32:47,2021-04-16 08:39:01",
        "points": "FEED_FLOW,STEAM_FLOW,DRUM_LEVEL,OUTLET_TEMP",
        "interval": 300000,
        "dead": "1,1,1,1",
        "limit": "0,0,0,0",
        "uplow": "null,null;null,null;null,null;null,null",
    },
    "conditon": "[STEAM_FLOW]>20",
}


class StandInService(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        points = ast.literal_eval(query["ItemsInfo"][0])  # a literal, never code
        rng = np.random.default_rng(0)
        load = rng.uniform(0, 1, size=500)
        series = [(40 + 20 * (k + 1) * load + rng.normal(scale=0.5, size=500)).round(3).tolist()
                  for k in range(len(points))]
        body = json.dumps({"ClearData": series, "BeforeCleanSamNum": 520,
                           "AfterCleanSamNum": 500}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    request = SAMPLE_REQUEST
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            request = json.load(f)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandInService)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["VIRO_CLEAN_IP"] = "127.0.0.1:%d" % server.server_address[1]

    sys.path.insert(0, viro.host.FOLDER)  # the host's own modules: config, smote, VIRO_Fit
    import VIRO_Train

    np.random.seed(0)
    print(VIRO_Train.clearmain(request))
    server.shutdown()


if __name__ == "__main__":
    main()
