# A parent for the relay-status report tests on 127.0.0.1: prints its port, then serves until killed.
# Usage: relay_status_parent.py RECORD STATUS...  Each POST is answered with the next status of the list
# (the last repeats) and recorded as one JSON line in RECORD before it is answered: method, target, the header
# fields in order, the body's first byte and the inflated text. Status "stall" reads nothing of that
# request, creates RECORD.held and holds the connection for two minutes; "hold" reads the request, creates RECORD.held and answers
# 200 once RECORD.go exists (at most two minutes on).
import json, os, sys, threading, time, zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_path = sys.argv[1]
statuses = sys.argv[2:] or ["200"]
lock = threading.Lock()
answered = [0]


def next_status():
    with lock:
        status = statuses[min(answered[0], len(statuses) - 1)]
        answered[0] += 1
        return status


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        status = next_status()
        if status == "stall":
            open(record_path + ".held", "w").close()
            threading.Event().wait(120)
            self.close_connection = True
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if status == "hold":
            open(record_path + ".held", "w").close()
            for _ in range(1200):
                if os.path.exists(record_path + ".go"):
                    break
                time.sleep(0.1)
            status = "200"
        try:
            text = zlib.decompress(body).decode()
        except zlib.error:
            text = None
        entry = {"method": "POST", "target": self.path, "fields": [[k, v] for k, v in self.headers.items()],
                 "first": body[0] if body else -1, "text": text}
        with lock, open(record_path, "a") as out:
            out.write(json.dumps(entry) + "\n")
        self.send_response(int(status))
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
