import json
import os
import signal
import socket
import stat
import struct
import subprocess
import time
import unittest

import fixtures

WORKER = os.path.join(fixtures.SCRIPTS_DIR, "qc_worker.py")

# The program that starts the worker ("program.py WORKER SOCKET"): at every line "self" or
# "child" it reads, it asks the worker for a ping, itself or from a child it starts
# ("program.py --ask SOCKET"), and prints the answer.
PROGRAM = """
import socket, subprocess, sys

def ask(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        s.sendall(b'{"op": "ping"}\\n')
        print(s.makefile("rb").readline().decode().strip(), flush=True)

if sys.argv[1] == "--ask":
    ask(sys.argv[2])
    sys.exit(0)
worker = subprocess.Popen([sys.executable, sys.argv[1], "--socket", sys.argv[2], "--watch-parent"],
                          stdout=subprocess.DEVNULL)
print(worker.pid, flush=True)
for line in sys.stdin:
    if line.strip() == "self":
        ask(sys.argv[2])
    else:
        subprocess.run([sys.executable, sys.argv[0], "--ask", sys.argv[2]])
"""


def gone(pid):
    """The process has ended (a zombie nobody reaped counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class QcWorker(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.data_dir, "qc-worker.sock")
        self.log = open(self.path("qc-worker.log"), "ab")
        self.dropbox = self.path("Dropbox")
        os.makedirs(self.dropbox)
        self.env["PALOMEX_DROPBOX_DIR"] = self.dropbox

    def tearDown(self):
        self.log.close()
        super().tearDown()

    def start(self):
        """The worker as the keeper starts it: no -u, its output appended to its log."""
        worker = subprocess.Popen([fixtures.PYTHON, "-E", "-s", WORKER, "--socket", self.socket, "--watch-parent"],
                                  cwd=fixtures.SCRIPTS_DIR, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=self.log, stderr=self.log)
        self.addCleanup(lambda: worker.poll() is None and worker.kill())
        return worker

    def ask(self, *requests):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.socket)
            stream = s.makefile("rb")
            answers = []
            for request in requests:
                try:
                    s.sendall(request if isinstance(request, bytes) else json.dumps(request).encode() + b"\n")
                except BrokenPipeError:
                    # A connection turned away is answered at once and closed unread: the answer
                    # is there to read all the same.
                    pass
                answers.append(json.loads(stream.readline()))
            return answers

    def hold(self, held, pid):
        """A connection that is served, kept open in `held`: it answers. The probe of `listening`
        may hold its slot a moment longer on a loaded machine, so a busy answer is tried again."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.socket)
        s.settimeout(30)
        try:
            s.sendall(b'{"op": "ping"}\n')
            answer = json.loads(s.makefile("rb").readline())
        except (OSError, ValueError):
            answer = None
        if answer == {"ok": True, "pid": pid}:
            held.append(s)
            return True
        s.close()
        return False

    def listening(self):
        try:
            self.ask({"op": "ping"})
            return True
        except OSError:
            return False

    def test_it_answers_on_its_socket_and_stops_on_sigterm(self):
        worker = self.start()
        self.assertTrue(wait_for(self.listening))
        self.assertEqual(stat.S_IMODE(os.stat(self.socket).st_mode), 0o600)
        photo = fixtures.write_image(os.path.join(self.dropbox, "front.jpg"), fixtures.facade(tilt=2))
        ping, tilt, rating, unknown, broken, nested = self.ask(
            {"op": "ping"}, {"op": "tilt", "path": photo}, {"op": "rating", "path": photo}, {"op": "paint"},
            b"{not json\n", b"[" * 60000 + b"\n")
        self.assertEqual(ping, {"ok": True, "pid": worker.pid})
        self.assertTrue(tilt["ok"])
        self.assertAlmostEqual(tilt["tilt"], 2.0, delta=0.3)
        self.assertEqual(rating, {"ok": True, "rating": 0})
        self.assertEqual(unknown, {"ok": False, "error": "unknown request \"paint\""})
        self.assertFalse(broken["ok"])
        self.assertEqual(nested, {"ok": False, "error": "not a request: it is nested too deeply"})
        self.assertEqual(self.ask({"op": "tilt", "path": os.path.join(self.dropbox, "nowhere.jpg")})[0],
                         {"ok": False, "error": "Couldn't read nowhere.jpg as a photo"})

        # A second helper leaves the live one alone.
        second = subprocess.run([fixtures.PYTHON, WORKER, "--socket", self.socket], env=self.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertIn("another QC helper already answers on", second.stdout)

        worker.send_signal(signal.SIGTERM)
        self.assertEqual(worker.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(self.socket))
        with open(self.path("qc-worker.log")) as f:
            self.assertIn("[qc-worker] listening on %s (pid %d)" % (self.socket, worker.pid), f.read())

    def test_it_reads_only_photos_inside_the_dropbox_folder_and_within_their_caps(self):
        import qc_worker
        outside = fixtures.write_image(self.path("outside.jpg"), fixtures.facade(tilt=2))
        os.symlink(outside, os.path.join(self.dropbox, "link.jpg"))
        os.symlink(self.scratch, os.path.join(self.dropbox, "Linked"))
        os.mkfifo(os.path.join(self.dropbox, "fifo.jpg"))
        with open(os.path.join(self.dropbox, "large.jpg"), "wb") as f:
            f.truncate(qc_worker.MAX_PHOTO_BYTES + 1)
        # A few bytes that claim more pixels than any camera makes.
        small = fixtures.write_image(os.path.join(self.dropbox, "small.jpg"), fixtures.facade(tilt=2)[:64, :64])
        with open(small, "rb") as f:
            data = bytearray(f.read())
        sof = data.index(b"\xff\xc0")
        data[sof + 5:sof + 9] = struct.pack(">HH", 12000, 16000)
        with open(os.path.join(self.dropbox, "huge.jpg"), "wb") as f:
            f.write(data)
        worker = self.start()
        self.assertTrue(wait_for(self.listening))
        inside = lambda name: os.path.join(self.dropbox, name)
        cases = [
            ("/etc/shadow", "rating", "/etc/shadow isn't a photo inside the Dropbox folder"),
            (outside, "tilt", "%s isn't a photo inside the Dropbox folder" % outside),
            (os.path.join(self.dropbox, "..", "outside.jpg"), "sky",
             "%s isn't a photo inside the Dropbox folder" % os.path.join(self.dropbox, "..", "outside.jpg")),
            (inside("Linked/outside.jpg"), "tilt",
             "%s isn't a photo inside the Dropbox folder" % inside("Linked/outside.jpg")),
            ("front.jpg", "rating", "front.jpg isn't a photo inside the Dropbox folder"),
            (inside("link.jpg"), "tilt", "%s isn't a photo inside the Dropbox folder" % inside("link.jpg")),
            (inside("fifo.jpg"), "tilt", "Couldn't read fifo.jpg: it isn't a regular file"),
            (inside("large.jpg"), "rating",
             "Couldn't read large.jpg: it is larger than %d bytes" % qc_worker.MAX_PHOTO_BYTES),
            (inside("huge.jpg"), "tilt", "Couldn't read huge.jpg as a photo"),
        ]
        for path, op, error in cases:
            with self.subTest(path=path, op=op):
                self.assertEqual(self.ask({"op": op, "path": path})[0], {"ok": False, "error": error})
        self.assertEqual(self.ask({"op": "rating", "path": small})[0], {"ok": True, "rating": 0})

        # Without a Dropbox folder it reads no photo at all.
        worker.send_signal(signal.SIGTERM)
        self.assertEqual(worker.wait(timeout=30), 0)
        del self.env["PALOMEX_DROPBOX_DIR"]
        self.start()
        self.assertTrue(wait_for(self.listening))
        self.assertEqual(self.ask({"op": "rating", "path": small})[0],
                         {"ok": False, "error": "No Dropbox folder was given, so no photo is read"})

    def test_clients_that_hold_every_slot_leave_the_program_that_started_it_its_own(self):
        import qc_worker
        with open(self.path("program.py"), "w", encoding="utf-8") as f:
            f.write(PROGRAM)
        program = subprocess.Popen([fixtures.PYTHON, self.path("program.py"), WORKER, self.socket], env=self.env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        self.addCleanup(program.stdout.close)
        self.addCleanup(program.stdin.close)
        worker_pid = int(program.stdout.readline())
        self.addCleanup(lambda: gone(worker_pid) or os.kill(worker_pid, signal.SIGKILL))
        self.assertTrue(wait_for(self.listening))
        # This test is no part of the program: its idle connections fill the slots of all others.
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        pong = {"ok": True, "pid": worker_pid}
        for _ in range(qc_worker.MAX_CONNECTIONS):
            self.assertTrue(wait_for(lambda: self.hold(held, worker_pid)))
        self.assertEqual(self.ask({"op": "ping"})[0]["error"],
                         "busy: %d connections are served already" % qc_worker.MAX_CONNECTIONS)
        for asker in ("self", "child"):
            with self.subTest(asker=asker):
                program.stdin.write(asker + "\n")
                program.stdin.flush()
                self.assertEqual(json.loads(program.stdout.readline()), pong)

    def test_connections_past_the_bound_are_turned_away_without_a_thread_each(self):
        import qc_worker
        worker = self.start()
        self.assertTrue(wait_for(self.listening))
        threads = lambda: len(os.listdir("/proc/%d/task" % worker.pid))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(qc_worker.MAX_CONNECTIONS):
            self.assertTrue(wait_for(lambda: self.hold(held, worker.pid)))
        # The threads of the held connections, and the worker's own.
        serving = threads()
        self.assertGreater(serving, qc_worker.MAX_CONNECTIONS)
        # Many more, left idle as the held ones are: each told at once and closed.
        for _ in range(3 * qc_worker.MAX_CONNECTIONS):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                # Blocking: a full backlog makes a connect with a time-out fail at once.
                s.connect(self.socket)
                s.settimeout(10)
                stream = s.makefile("rb")
                self.assertEqual(json.loads(stream.readline()),
                                 {"ok": False, "error": "busy: %d connections are served already"
                                  % qc_worker.MAX_CONNECTIONS})
                self.assertEqual(stream.read(), b"")
        self.assertEqual(threads(), serving)
        # Once one goes, a new one is served again.
        held.pop().close()
        self.assertTrue(wait_for(lambda: threads() == serving - 1))
        self.assertEqual(self.ask({"op": "ping"}), [{"ok": True, "pid": worker.pid}])

    def test_it_stops_when_the_program_that_started_it_goes(self):
        # A socket left behind by a helper that died is taken over.
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.socket)
        stale.close()
        parent = subprocess.Popen(
            [fixtures.PYTHON, "-c",
             "import subprocess, sys, time\n"
             "w = subprocess.Popen([sys.executable, %r, '--socket', %r, '--watch-parent'])\n"
             "print(w.pid, flush=True)\n"
             "time.sleep(120)\n" % (WORKER, self.socket)],
            env=self.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: parent.poll() is None and parent.kill())
        worker_pid = int(parent.stdout.readline())
        self.addCleanup(lambda: gone(worker_pid) or os.kill(worker_pid, signal.SIGKILL))
        self.assertTrue(wait_for(self.listening))
        parent.kill()
        parent.wait()
        parent.stdout.close()
        self.assertTrue(wait_for(lambda: gone(worker_pid)))
        self.assertTrue(wait_for(lambda: not os.path.exists(self.socket)))


if __name__ == "__main__":
    unittest.main()
