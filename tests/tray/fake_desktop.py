#!/usr/bin/python3
"""A stand-in for TorvexTV-Desktop.exe in the tray's tests.

Writes runtime.json under APPDATA with its port, serves /api/features (GET,
POST) and /api/quit (POST) on 127.0.0.1, and records what it saw: its start
(pid, argv, cwd, environment) in --report, one JSON line per request in --log.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def append_line(path, obj):
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(obj) + "\n")
        f.flush()
        os.fsync(f.fileno())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report", help="file for the start record")
    ap.add_argument("--log", help="file for one line per request")
    ap.add_argument("--no-port", action="store_true", help="never write runtime.json")
    ap.add_argument("--port-delay", type=float, default=0.0,
                    help="seconds to wait before writing runtime.json")
    ap.add_argument("--slow", type=float, default=0.0, help="seconds before each answer")
    ap.add_argument("--keep-open", action="store_true",
                    help="keep each connection open after the answer")
    ap.add_argument("--refuse-quit", action="store_true", help="answer /api/quit, keep running")
    ap.add_argument("--media", action="store_true", help="media feature on at start")
    ap.add_argument("--stream", action="store_true", help="stream feature on at start")
    ap.add_argument("--running", action="store_true", help="stream running at start")
    ap.add_argument("--lifetime", type=float, default=120.0,
                    help="seconds after which the program ends by itself")
    args = ap.parse_args()

    state = {"media": args.media, "stream": args.stream, "running": args.running}
    lock = threading.Lock()

    if args.report:
        write_atomically(args.report, json.dumps({
            "pid": os.getpid(), "argv": sys.argv[1:], "cwd": os.getcwd(),
            "env": dict(os.environ)}))

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self, body):
            append_line(args.log, {"method": self.command, "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": body})

        def answer(self, status, obj):
            if args.slow:
                time.sleep(args.slow)
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if not args.keep_open:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            if args.keep_open:
                time.sleep(args.lifetime)
            self.close_connection = True

        def read_body(self):
            n = int(self.headers.get("Content-Length", "0"))
            return self.rfile.read(n).decode("utf-8", "replace")

        def do_GET(self):
            self.record(self.read_body())
            if self.path != "/api/features":
                return self.answer(404, {"error": "not found"})
            with lock:
                snapshot = {"features": {"media": state["media"], "stream": state["stream"]},
                            "stream": {"running": state["running"]}}
            self.answer(200, snapshot)

        def do_POST(self):
            body = self.read_body()
            self.record(body)
            if self.path == "/api/features":
                try:
                    change = json.loads(body)
                except ValueError:
                    return self.answer(400, {"error": "bad json"})
                with lock:
                    if "media" in change:
                        state["media"] = bool(change["media"])
                    if "stream" in change:
                        state["stream"] = state["running"] = bool(change["stream"])
                return self.answer(200, {"ok": True})
            if self.path == "/api/quit":
                self.answer(200, {"ok": True})
                if not args.refuse_quit:
                    self.wfile.flush()
                    self.connection.close()
                    os._exit(0)
                return None
            return self.answer(404, {"error": "not found"})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]

    def announce():
        if args.port_delay:
            time.sleep(args.port_delay)
        folder = os.path.join(os.environ.get("APPDATA", ""), "TorvexTVDesktop")
        os.makedirs(folder, exist_ok=True)
        write_atomically(os.path.join(folder, "runtime.json"), json.dumps({"port": port}))

    if not args.no_port:
        threading.Thread(target=announce, daemon=True).start()
    # Never outlive a test run that forgot this program.
    threading.Timer(args.lifetime, lambda: os._exit(3)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
