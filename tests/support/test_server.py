#!/usr/bin/env python3
"""Scriptable HTTPS server for the tests: answers each path as a JSON routes file says.

Usage: test_server.py CERT KEY ROUTES LOG

Listens on 127.0.0.1 with a port chosen by the system and prints that port on the first line of
its standard output. ROUTES is read anew for every request, so a test can change the answers at
any time (write a new file and rename it over the old one). Each request appends one line
"<client port> <request target> <Range header, or - without one>" to LOG. A path that ROUTES does
not name gets 404.

A route is an object with these optional members:
  status          status code (200; 302 when "location" is given)
  reason          reason phrase
  body_hex        the body, as hexadecimal digits
  body_file       the body, read from this file
  content_type    Content-Type header
  location        Location header (a redirect)
  head_delay_ms   wait before sending the head
  content_length  announced length instead of the real one; shorter sends the whole body anyway,
                  longer sends the body and closes the connection (a truncated body)
  stall_after     send this many bytes of the body, then send nothing more until the client
                  goes away
  close           close the connection after this response
  endless         announce no length and send the body over and over until the client goes
                  away
  ranges          answer "Range: bytes=<first>-" or "bytes=<first>-<last>" with 206 and those
                  bytes (416 when it starts past the end); without it, a Range header is ignored
                  (200)
  range_first     the first byte that Content-Range names instead of the real one
  fail_first      the first this many requests of the path fail (counted since the server
                  started): with the status "fail_status" when given, else by a connection cut
                  after "cut_after" bytes of the body (0 without it)
  chunk_delay_ms  send the body in pieces of 16 KiB with this pause after each
"""

import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROUTES, LOG = sys.argv[1:5]
log_lock = threading.Lock()
seen = {}  # path -> requests received so far


def load_routes():
    try:
        with open(ROUTES, "rb") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(LOG, "a") as log:
            wanted = self.headers.get("Range", "-").replace(" ", "")
            log.write(f"{self.client_address[1]} {self.path} {wanted}\n")
            count = seen.get(self.path, 0)
            seen[self.path] = count + 1
        route = load_routes().get(self.path)
        if route is None:
            route = {"status": 404, "body_hex": b"not found".hex()}
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = bytes.fromhex(route.get("body_hex", ""))
        time.sleep(route.get("head_delay_ms", 0) / 1000)

        failing = count < route.get("fail_first", 0)
        cut = failing and "fail_status" not in route
        if failing and "fail_status" in route:
            route = {"status": route["fail_status"], "body_hex": b"failed".hex()}
            body = b"failed"
        status = route.get("status", 302 if "location" in route else 200)
        content_range = None
        wanted = self.headers.get("Range", "").replace(" ", "")
        if route.get("ranges") and wanted.startswith("bytes=") and "-" in wanted:
            first_text, last_text = wanted[len("bytes="):].split("-", 1)
            first = int(first_text)
            last = min(int(last_text), len(body) - 1) if last_text else len(body) - 1
            if first >= len(body):
                content_range = f"bytes */{len(body)}"
                status, body = 416, b""
            else:
                status = 206
                shown = route.get("range_first", first)
                content_range = f"bytes {shown}-{shown + last - first}/{len(body)}"
                body = body[first:last + 1]
                route.pop("content_length", None)
        self.send_response(status, route.get("reason"))
        if content_range:
            self.send_header("Content-Range", content_range)
        if "content_type" in route:
            self.send_header("Content-Type", route["content_type"])
        if "location" in route:
            self.send_header("Location", route["location"])
        if route.get("endless"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = body or b"x"
            try:
                while True:
                    self.wfile.write(chunk)
            except (OSError, ssl.SSLError):
                return
        announced = route.get("content_length", len(body))
        self.send_header("Content-Length", str(announced))
        close = route.get("close", False) or announced != len(body)
        if close:
            self.send_header("Connection", "close")
        self.end_headers()

        if cut:
            self.wfile.write(body[: route.get("cut_after", 0)])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if route.get("chunk_delay_ms"):
            for at in range(0, len(body), 16384):
                self.wfile.write(body[at:at + 16384])
                self.wfile.flush()
                time.sleep(route["chunk_delay_ms"] / 1000)
            return
        if "stall_after" in route:
            self.wfile.write(body[: route["stall_after"]])
            self.wfile.flush()
            self.hang()
            return
        self.wfile.write(body)
        self.wfile.flush()
        if close:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def hang(self):
        # Keep the connection open without sending, until the client closes it (or a minute).
        self.close_connection = True
        self.connection.settimeout(60)
        try:
            while self.connection.recv(1):
                pass
        except (OSError, ssl.SSLError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(CERT, KEY)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a slow client blocks nobody.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
