#!/usr/bin/env python3
"""The rate a link carries: raw TCP from many connections at once, with no TLS and no disk, so
that only the link and the congestion control limit it.

  line.py serve ADDRESS PORT            # sends to every connection until it closes
  line.py fetch ADDRESS PORT CONNECTIONS SECONDS WARMUP
                                        # prints the bytes a second received after WARMUP
"""

import socket
import sys
import threading
import time

CHUNK = 1 << 20


def serve(address, port):
    listener = socket.create_server((address, port), backlog=256)
    payload = bytes(CHUNK)

    def feed(connection):
        with connection:
            try:
                while True:
                    connection.sendall(payload)
            except OSError:
                pass

    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=feed, args=(connection,), daemon=True).start()


def fetch(address, port, connections, seconds, warmup):
    received = [0] * connections
    stop = threading.Event()

    def drain(index):
        with socket.create_connection((address, port), timeout=30) as connection:
            buffer = bytearray(CHUNK)
            while not stop.is_set():
                n = connection.recv_into(buffer)
                if not n:
                    break
                received[index] += n

    threads = [threading.Thread(target=drain, args=(i,), daemon=True) for i in range(connections)]
    for thread in threads:
        thread.start()
    time.sleep(warmup)
    start, before = time.monotonic(), sum(received)
    time.sleep(seconds)
    rate = (sum(received) - before) / (time.monotonic() - start)
    stop.set()
    print(f"{rate:.0f}", flush=True)


def main():
    if sys.argv[1:2] == ["serve"] and len(sys.argv) == 4:
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["fetch"] and len(sys.argv) == 7:
        fetch(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
              float(sys.argv[6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
