import json
import os
import signal
import socket
import stat
import subprocess
import time
import unittest

import fixtures

WORKER = os.path.join(fixtures.SCRIPTS_DIR, "qc_worker.py")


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

    def tearDown(self):
        self.log.close()
        super().tearDown()

    def start(self):
        """The worker as the keeper starts it: no -u, its output appended to its log."""
        worker = subprocess.Popen([fixtures.PYTHON, WORKER, "--socket", self.socket, "--watch-parent"],
                                  cwd=fixtures.SCRIPTS_DIR, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=self.log, stderr=self.log)
        self.addCleanup(lambda: worker.poll() is None and worker.kill())
        return worker

    def ask(self, *requests):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.socket)
            stream = s.makefile("rwb")
            answers = []
            for request in requests:
                stream.write(request if isinstance(request, bytes) else json.dumps(request).encode() + b"\n")
                stream.flush()
                answers.append(json.loads(stream.readline()))
            return answers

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
        photo = fixtures.write_image(self.path("front.jpg"), fixtures.facade(tilt=2))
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
        self.assertEqual(self.ask({"op": "tilt", "path": self.path("nowhere.jpg")})[0],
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

    def test_connections_past_the_bound_are_turned_away_without_a_thread_each(self):
        import qc_worker
        worker = self.start()
        self.assertTrue(wait_for(self.listening))
        threads = lambda: len(os.listdir("/proc/%d/task" % worker.pid))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])

        def hold():
            """A connection that is served: it answers. The probe of `listening` may hold its
            slot a moment longer on a loaded machine, so a busy answer is tried again."""
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.socket)
            s.settimeout(30)
            try:
                s.sendall(b'{"op": "ping"}\n')
                answer = json.loads(s.makefile("rb").readline())
            except (OSError, ValueError):
                answer = None
            if answer == {"ok": True, "pid": worker.pid}:
                held.append(s)
                return True
            s.close()
            return False

        for _ in range(qc_worker.MAX_CONNECTIONS):
            self.assertTrue(wait_for(hold))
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
