#!/usr/bin/env python3
"""A small HTTP receiver for the tests of rfid-log --post, on 127.0.0.1 inside the test's own
network namespace. It records every request (a line of JSON in the log, the body in a file of
its own, written before the answer) and answers as its script says.

The script is JSON: {"rules": [RULE, ...]}; the first rule that matches a request answers it,
and a request no rule matches gets 200. A RULE matches by any of
  "from", "until":  seconds since the receiver started, [from, until)
  "batch":          the request's X-Batch-Id was the Nth distinct one seen (from 1)
  "request":        the Nth request (from 1)
and answers with "status" (200), "headers" ({name: value}), "body" (text), "body_bytes" (that
many bytes, sent in pieces) and "stall" (seconds to wait before answering).
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--port-file", required=True)
parser.add_argument("--dir", required=True)
parser.add_argument("--script", default='{"rules": []}')
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--client-ca")
args = parser.parse_args()

script = json.loads(args.script)
started = time.monotonic()
lock = threading.Lock()
state = {"requests": 0, "batches": []}
# Across a stop and a start the log goes on, and the request numbers start again.
log = open(os.path.join(args.dir, "requests.jsonl"), "a", buffering=1)


def matches(rule, elapsed, request, batch):
    if "from" in rule and elapsed < rule["from"]:
        return False
    if "until" in rule and elapsed >= rule["until"]:
        return False
    if "batch" in rule and batch != rule["batch"]:
        return False
    if "request" in rule and request != rule["request"]:
        return False
    return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        elapsed = time.monotonic() - started
        batch_id = self.headers.get("X-Batch-Id", "")
        with lock:
            state["requests"] += 1
            number = state["requests"]
            if batch_id not in state["batches"]:
                state["batches"].append(batch_id)
            batch = state["batches"].index(batch_id) + 1
            rule = next((r for r in script["rules"] if matches(r, elapsed, number, batch)), {})
            status = rule.get("status", 200)
            body_file = "body-%06d" % number
            with open(os.path.join(args.dir, body_file), "wb") as out:
                out.write(body)
            log.write(json.dumps({
                "clock": time.monotonic(), "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_file": body_file, "status": status}) + "\n")
        if rule.get("stall"):
            time.sleep(rule["stall"])
        answer = rule.get("body", "").encode()
        size = rule.get("body_bytes", len(answer))
        try:
            self.send_response(status)
            for name, value in rule.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if "body_bytes" in rule:
                piece = b"x" * 65536
                left = size
                while left > 0:
                    self.wfile.write(piece[:left])
                    left -= len(piece)
            else:
                self.wfile.write(answer)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", args.port), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(args.port_file + ".new", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(args.port_file + ".new", args.port_file)
server.serve_forever()
