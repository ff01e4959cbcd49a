#!/usr/bin/env python3
"""Scriptable HTTPS server for the tests: answers each path as a JSON routes file says.

Usage: test_server.py CERT KEY ROUTES LOG

Listens on 127.0.0.1 with a port chosen by the system and prints that port on the first line of
its standard output. ROUTES is read anew for every request, so a test can change the answers at
any time (write a new file and rename it over the old one). Each request appends one line
"<client port> <request target>" to LOG. A path that ROUTES does not name gets 404.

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
            log.write(f"{self.client_address[1]} {self.path}\n")
        route = load_routes().get(self.path)
        if route is None:
            route = {"status": 404, "body_hex": b"not found".hex()}
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = bytes.fromhex(route.get("body_hex", ""))
        time.sleep(route.get("head_delay_ms", 0) / 1000)

        status = route.get("status", 302 if "location" in route else 200)
        self.send_response(status, route.get("reason"))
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
