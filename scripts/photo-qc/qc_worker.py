#!/usr/bin/env python3
"""The warm QC helper: keeps OpenCV and NumPy loaded and answers measurements on a socket.

Usage: qc_worker.py --socket PATH [--watch-parent]

Listens on the Unix socket PATH (made readable and writable by this user only), serving at most
MAX_CONNECTIONS connections at once; one more is answered {"ok": false, "error": "busy: ..."}
and closed. Each request is one line of JSON, and each answer one line of JSON with "ok" and
either the result or "error":
    {"op": "ping"}                     -> {"ok": true, "pid": <pid>}
    {"op": "tilt", "path": PHOTO}      -> {"ok": true, "tilt": <degrees or null>, "lines": <n>}
    {"op": "sky", "path": PHOTO}       -> {"ok": true, "sky": {...}} (as sky_analyze.py measures)
    {"op": "rating", "path": PHOTO}    -> {"ok": true, "rating": <stars>}
With --watch-parent it stops once the process that started it has gone. It stops on SIGTERM
too, and takes its socket away. Exit 0 when stopped, 1 when the socket cannot be had (another
helper answers on it, or it cannot be made), 2 for a wrong command line.
"""

import argparse
import contextlib
import json
import os
import signal
import socket
import socketserver
import sys
import threading

import qc_common
# Loaded once, here, so that every answer is quick.
import sky_analyze
import tilt

PARENT_CHECK_SECONDS = 0.5
MAX_REQUEST_BYTES = 64 * 1024
# Connections served at once, each on a thread of its own.
MAX_CONNECTIONS = 16


def log(text):
    # A log that went away must not keep the helper from stopping.
    with contextlib.suppress(OSError, ValueError):
        print("[qc-worker] %s" % text, flush=True)


def answer(request):
    op = request.get("op")
    if op == "ping":
        return {"ok": True, "pid": os.getpid()}
    path = request.get("path")
    if op in ("tilt", "sky", "rating") and not isinstance(path, str):
        return {"ok": False, "error": "%s needs the path of a photo" % op}
    if op == "tilt":
        measured, lines = tilt.measure_tilt(qc_common.read_photo(path))
        return {"ok": True, "tilt": measured, "lines": lines}
    if op == "sky":
        return {"ok": True, "sky": sky_analyze.measure(path)}
    if op == "rating":
        return {"ok": True, "rating": qc_common.photo_rating(path)}
    return {"ok": False, "error": "unknown request %s" % json.dumps(op)}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline(MAX_REQUEST_BYTES + 1)
            if not line:
                return
            if len(line) > MAX_REQUEST_BYTES:
                self.reply({"ok": False, "error": "request too long"})
                return
            try:
                request = json.loads(line)
                if not isinstance(request, dict):
                    raise ValueError("a request is one JSON object")
                reply = answer(request)
            except ValueError as e:
                reply = {"ok": False, "error": "not a request: %s" % e}
            except RecursionError:
                reply = {"ok": False, "error": "not a request: it is nested too deeply"}
            except (qc_common.Failure, OSError) as e:
                reply = {"ok": False, "error": str(e)}
            self.reply(reply)

    def reply(self, value):
        with contextlib.suppress(OSError):
            self.wfile.write((json.dumps(value) + "\n").encode("utf-8"))
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """A thread a connection, at most MAX_CONNECTIONS at once: one more is told so and closed
    at once, without a thread of its own."""
    daemon_threads = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            busy = {"ok": False, "error": "busy: %d connections are served already" % MAX_CONNECTIONS}
            with contextlib.suppress(OSError):
                # Never waits: a fresh connection's buffer takes one short line.
                request.send((json.dumps(busy) + "\n").encode("utf-8"), socket.MSG_DONTWAIT)
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()


def claim_socket(path):
    """Takes the path over from a helper that died; refuses while another one answers."""
    if not os.path.exists(path):
        return
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except OSError:
        os.unlink(path)
        return
    finally:
        probe.close()
    raise qc_common.Failure("another QC helper already answers on %s" % path)


def main(argv):
    parser = argparse.ArgumentParser(prog="qc_worker.py")
    parser.add_argument("--socket", required=True)
    parser.add_argument("--watch-parent", action="store_true")
    args = parser.parse_args(argv)
    parent = os.getppid()

    try:
        claim_socket(args.socket)
        os.makedirs(os.path.dirname(os.path.abspath(args.socket)), exist_ok=True)
        old_mask = os.umask(0o177)
        try:
            server = Server(args.socket, Handler)
        finally:
            os.umask(old_mask)
    except (qc_common.Failure, OSError) as e:
        log("couldn't listen: %s" % e)
        return 1

    stopping = threading.Event()

    def stop(reason):
        if not stopping.is_set():
            stopping.set()
            threading.Thread(target=server.shutdown, daemon=True).start()
            log(reason)

    signal.signal(signal.SIGTERM, lambda *_: stop("asked to stop"))

    def watch():
        while not stopping.wait(PARENT_CHECK_SECONDS):
            if os.getppid() != parent:
                stop("the program that started it has gone; stopping")

    if args.watch_parent:
        threading.Thread(target=watch, daemon=True).start()
    log("listening on %s (pid %d)" % (args.socket, os.getpid()))
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        with contextlib.suppress(OSError):
            os.unlink(args.socket)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
