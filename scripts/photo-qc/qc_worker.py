#!/usr/bin/env python3
"""The warm QC helper: keeps OpenCV and NumPy loaded and answers measurements on a socket.

Usage: qc_worker.py --socket PATH [--watch-parent]

Listens on the Unix socket PATH (made readable and writable by this user only), serving at most
MAX_CONNECTIONS connections at once; one more is answered {"ok": false, "error": "busy: ..."}
and closed. The program that started it, and what that program runs, has MAX_CONNECTIONS of its
own besides, which no other client can take. Each request is one line of JSON, and each answer
one line of JSON with "ok" and either the result or "error":
    {"op": "ping"}                     -> {"ok": true, "pid": <pid>}
    {"op": "tilt", "path": PHOTO}      -> {"ok": true, "tilt": <degrees or null>, "lines": <n>}
    {"op": "sky", "path": PHOTO}       -> {"ok": true, "sky": {...}} (as sky_analyze.py measures)
    {"op": "rating", "path": PHOTO}    -> {"ok": true, "rating": <stars>}
A PHOTO is a regular file inside the Dropbox folder the program gives (PALOMEX_DROPBOX_DIR, every
link on its way followed), of at most MAX_PHOTO_BYTES and MAX_PHOTO_PIXELS; any other path is
refused without being read. At most MEASURED_AT_ONCE photos are read at a time; the others wait.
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
import struct
import sys
import threading

# Photos larger than a camera makes are not decoded: OpenCV reads its cap once, as it loads.
MAX_PHOTO_PIXELS = 160_000_000
os.environ["OPENCV_IO_MAX_IMAGE_PIXELS"] = str(MAX_PHOTO_PIXELS)

import cv2
import qc_common
# Loaded once, here, so that every answer is quick.
import sky_analyze
import tilt
from qc_common import Failure

PARENT_CHECK_SECONDS = 0.5
MAX_REQUEST_BYTES = 64 * 1024
# Connections served at once, each on a thread of its own, for the program and for all others.
MAX_CONNECTIONS = 16
# What one photo may take: a raw file of the largest sensors fits, and so the worker's memory
# stays bounded whatever its clients name.
MAX_PHOTO_BYTES = 256 << 20
MEASURED_AT_ONCE = 2
PHOTO_OPS = ("tilt", "sky", "rating")

measuring = threading.BoundedSemaphore(MEASURED_AT_ONCE)


def log(text):
    # A log that went away must not keep the helper from stopping.
    with contextlib.suppress(OSError, ValueError):
        print("[qc-worker] %s" % text, flush=True)


def served_photo(path):
    """The path, when it names a photo the worker reads (see the usage above); raises Failure
    saying why not, having read nothing."""
    dropbox = qc_common.dropbox_dir()
    if not dropbox:
        raise Failure("No Dropbox folder was given, so no photo is read")
    if not os.path.isabs(path) or not qc_common.leads_inside(path, dropbox):
        raise Failure("%s isn't a photo inside the Dropbox folder" % path)
    name = os.path.basename(path)
    try:
        fd = qc_common.open_shared(path)
    except FileNotFoundError:
        raise Failure("Couldn't read %s as a photo" % name) from None
    except OSError as e:
        raise Failure("Couldn't read %s: %s" % (name, e.strerror or e)) from None
    try:
        size = os.fstat(fd).st_size
    finally:
        os.close(fd)
    if size > MAX_PHOTO_BYTES:
        raise Failure("Couldn't read %s: it is larger than %d bytes" % (name, MAX_PHOTO_BYTES))
    return path


def answer(request):
    op = request.get("op")
    if op == "ping":
        return {"ok": True, "pid": os.getpid()}
    path = request.get("path")
    if op in PHOTO_OPS and not isinstance(path, str):
        return {"ok": False, "error": "%s needs the path of a photo" % op}
    if op in PHOTO_OPS:
        served_photo(path)
        with measuring:
            try:
                return measured(op, path)
            except cv2.error:
                # OpenCV refuses a photo of more than MAX_PHOTO_PIXELS, or bytes it can't decode.
                raise Failure("Couldn't read %s as a photo" % os.path.basename(path)) from None
    return {"ok": False, "error": "unknown request %s" % json.dumps(op)}


def measured(op, path):
    if op == "tilt":
        degrees, lines = tilt.measure_tilt(qc_common.read_photo(path))
        return {"ok": True, "tilt": degrees, "lines": lines}
    if op == "sky":
        return {"ok": True, "sky": sky_analyze.measure(path)}
    return {"ok": True, "rating": qc_common.photo_rating(path)}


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


def peer_process(connection):
    """The id of the process at the other end of a connection, None when the system won't say."""
    try:
        credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    except (AttributeError, OSError):
        return None
    return struct.unpack("3i", credentials)[0]


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            # The name in parentheses may hold anything; the fields after it do not.
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def started_by(pid, program):
    """Whether the process is the program, or was started by it or by what it started."""
    for _ in range(4096):
        if pid is None or pid <= 1:
            return False
        if pid == program:
            return True
        pid = parent_of(pid)
    return False


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """A thread a connection, at most MAX_CONNECTIONS at once for the program that started the
    worker and as many for all other clients: one more is told so and closed at once, without a
    thread of its own. Other clients that hold their connections open can't keep the program
    out."""
    daemon_threads = True

    def __init__(self, *args, program, **kwargs):
        super().__init__(*args, **kwargs)
        self.program = program
        self.program_slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def process_request(self, request, client_address):
        slots = self.program_slots if started_by(peer_process(request), self.program) else self.slots
        if not slots.acquire(blocking=False):
            busy = {"ok": False, "error": "busy: %d connections are served already" % MAX_CONNECTIONS}
            with contextlib.suppress(OSError):
                # Never waits: a fresh connection's buffer takes one short line.
                request.send((json.dumps(busy) + "\n").encode("utf-8"), socket.MSG_DONTWAIT)
            self.shutdown_request(request)
            return
        try:
            threading.Thread(target=self.serve_in_slot, args=(request, client_address, slots),
                             daemon=True).start()
        except BaseException:
            slots.release()
            self.shutdown_request(request)
            raise

    def serve_in_slot(self, request, client_address, slots):
        try:
            self.process_request_thread(request, client_address)
        finally:
            slots.release()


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
            server = Server(args.socket, Handler, program=parent)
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
