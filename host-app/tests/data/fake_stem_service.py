#!/usr/bin/env python3
"""A stand-in for the cloud stem service, over TLS on 127.0.0.1 only.

The test scripts its answers and reads back what it was sent:
  POST /_script  {"GET /api/tracks": [answer, ...], ...}   answers for a route, in turn;
                 the last one keeps answering
  GET  /_log     every request so far: method, raw path, query, headers, body (base64)
  POST /_reset   forgets answers and requests
  POST /_release lets the held answer go out (or the next one, when none waits)
An answer is {"status": 200, "json": value} or {"status": .., "body": text} or
{"status": .., "body_b64": ..}, with optional "headers": [[name, value], ...] and
"echo": true (the request's own body back), or "zeros": n (n zero bytes, sent in pieces
so that a huge answer costs no memory), and "hold": {"until": n, "seconds": s}
(kept back until the route has been asked n times, or s seconds at the most, so that
calls which could overlap do, and calls kept apart cost only the wait) or "hold": true
(sent only after the next /_release). Unscripted routes answer 404.
Usage: fake_stem_service.py CERT KEY; prints the port on its first line.
"""
import base64
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

lock = threading.Lock()
asked = threading.Condition(lock)
routes = {}
log = []
counts = {}
released = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        if parts.path == "/_script":
            with lock:
                for route, answers in json.loads(body).items():
                    routes[route] = list(answers)
            return self.answer({"status": 200, "json": {}}, b"")
        if parts.path == "/_log":
            with lock:
                return self.answer({"status": 200, "json": list(log)}, b"")
        if parts.path == "/_release":
            released.set()
            return self.answer({"status": 200, "json": {}}, b"")
        if parts.path == "/_reset":
            with lock:
                routes.clear()
                log.clear()
                counts.clear()
            return self.answer({"status": 200, "json": {}}, b"")
        with lock:
            log.append({
                "method": self.command,
                "path": parts.path,
                "query": parts.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
            })
            route = f"{self.command} {parts.path}"
            counts[route] = counts.get(route, 0) + 1
            asked.notify_all()
            answers = routes.get(route)
            if answers:
                answer = answers.pop(0) if len(answers) > 1 else answers[0]
            else:
                answer = {"status": 404, "json": {"error": "no such route"}}
            hold = answer.get("hold")
            if isinstance(hold, dict):
                asked.wait_for(lambda: counts.get(route, 0) >= hold["until"], hold["seconds"])
        if hold is True:
            released.wait()
            released.clear()
        self.answer(answer, body)

    def answer(self, answer, request_body):
        if "zeros" in answer:
            left = answer["zeros"]
            self.send_response_only(answer.get("status", 200), "-")
            self.send_header("Content-Length", str(left))
            self.end_headers()
            piece = bytes(1 << 20)
            try:
                while left > 0:
                    self.wfile.write(piece[:min(left, len(piece))])
                    left -= min(left, len(piece))
            except OSError:
                pass  # the client stopped reading, as it may
            return
        if answer.get("echo"):
            data = request_body
        elif "json" in answer:
            data = json.dumps(answer["json"]).encode()
        elif "body_b64" in answer:
            data = base64.b64decode(answer["body_b64"])
        else:
            data = answer.get("body", "").encode()
        status = answer.get("status", 200)
        self.send_response_only(status, "-")
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
