"""The run's one ExifTool, kept open for its commands (-stay_open)."""

import contextlib
import os
import subprocess
import threading

import qc_common


def start_exiftool():
    """ExifTool waiting for commands (-stay_open), killed when the thread that starts it ends
    (an ExifTool left reading a closed pipe would wait for more commands for ever; the run's
    main thread and the workers of its pool live as long as its work); None when it isn't
    installed."""
    program = qc_common.which("exiftool")
    if not program:
        return None
    setpriv = qc_common.which("setpriv")
    ending = [setpriv, "--pdeathsig", "KILL", "--"] if setpriv else []
    try:
        return subprocess.Popen(
            ending + [program, "-stay_open", "True", "-@", "-", "-common_args", "-q", "-q",
                      "-charset", "filename=utf8"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return None


class ExifTool:
    """One ExifTool for the whole run, given its commands one after another (-stay_open):
    it reads the photos' tags and copies them onto the fused photos. None runs when it isn't
    installed; then copying costs only the tags."""

    def __init__(self, process=None):
        self.lock = threading.Lock()
        self.commands = 0
        # Commands begun whose answers are still to be read, in the order given.
        self.pending = []
        self.unread = bytearray()
        # The one the run started as it began, if given; else one of its own once a command needs
        # it.
        self.process = process
        self.started = self.process is not None

    def running(self):
        """Whether it runs, started now if it wasn't (only once: one that ended stays so)."""
        if self.process is None and not self.started:
            self.started = True
            self.process = start_exiftool()
        return self.process is not None

    def begin(self, args):
        """Gives a command without waiting for it; its number for `result`, None when it
        couldn't be given."""
        with self.lock:
            command = self.send(args)
            if command is not None:
                self.pending.append(command)
            return command

    def result(self, command):
        """The output of a command begun earlier (those begun before it are waited for);
        None when ExifTool ended first."""
        with self.lock:
            return self.collect(command)

    def collect(self, command):
        out = None
        while command in self.pending:
            out = self.answer(self.pending.pop(0))
        return out

    def execute(self, args):
        """Runs a command to its end; its output, None when it couldn't be run."""
        with self.lock:
            if self.pending:
                self.collect(self.pending[-1])
            return self.answer(self.send(args))

    def send(self, args):
        # One argument a line: a name holding a line break would be read as more arguments.
        if any("\n" in a or "\r" in a for a in args) or not self.running():
            return None
        self.commands += 1
        try:
            self.process.stdin.write(("\n".join(args + ["-execute%d" % self.commands]) + "\n")
                                     .encode("utf-8"))
            self.process.stdin.flush()
        except OSError:
            self.broken()
            return None
        return self.commands

    def answer(self, command):
        if command is None or self.process is None:
            return None
        ready = b"{ready%d}" % command
        # What was read past the last answer begins the next one.
        answer, self.unread = self.unread, bytearray()
        looked = 0
        try:
            while True:
                at = answer.find(ready, looked)
                if at >= 0:
                    self.unread = answer[at + len(ready):]
                    return bytes(answer[:at])
                looked = max(0, len(answer) - len(ready))
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise OSError("exiftool ended")
                answer += chunk
        except OSError:
            self.broken()
            return None

    def broken(self):
        with contextlib.suppress(OSError):
            self.process.kill()
        self.process.wait()
        self.process = None
        self.pending = []
        self.unread = bytearray()

    def close(self):
        """Ends it: every command it wrote a photo for has been answered, so it is stopped
        at once (its Perl takes a tenth of a second or more to tidy up when told to quit)."""
        with self.lock:
            if self.process is None:
                return
            with contextlib.suppress(OSError):
                self.process.kill()
            self.process.wait()
            with contextlib.suppress(OSError):
                self.process.stdin.close()
            self.process.stdout.close()
            self.process = None

    def kill(self):
        # Not under the lock: a worker may hold it, waiting for an answer.
        process = self.process
        if process is not None:
            with contextlib.suppress(OSError):
                process.kill()
