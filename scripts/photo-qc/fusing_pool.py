"""The brackets of a run fused side by side: as many at once as the cores, the memory share and
its cap allow, the cores shared out among their enfuses as threads, and the tools they start
ended with a stopped run."""

import concurrent.futures
import contextlib
import os
import subprocess
import threading

import fusing
from qc_common import Failure

# enfuse's peak, measured on 12 and 20 megapixels: 37.4 and 37.8 bytes a pixel for three
# frames of 8 bits a sample, about 14 a pixel and 8 more for every frame (15 of 16). Aligning a
# frame takes less (the frame and its warped copy), before its bracket's enfuse starts.
ENFUSE_BYTES_PER_PIXEL = 14
ENFUSE_BYTES_PER_FRAME_SAMPLE = 8
UNKNOWN_PIXELS = 24_000_000
# The run's own Python (137 MB once OpenCV is loaded for a bracket that needs aligning, 35 MB
# before) and its ExifTool (50 MB while it copies tags into a fused photo, measured on 22 and
# 49 MB ones). The frames a worker checks and aligns it holds before its bracket's enfuse
# starts, within the bracket's share.
RUN_BYTES = 200_000_000
# Of the memory free when the run starts, the brackets fused at once take at most this share.
MEMORY_SHARE = 0.5
# Whatever the cores and the free memory, a run takes no more than this (a bracket larger than
# it still runs, alone).
MEMORY_CAP = 2_000_000_000
# A bracket whose enfuse has ended and whose photo is being deflated, tagged and put in place:
# tiffcp (3 MB of its own on 12 and 20 megapixels; the photo it reads it maps, which is the
# file's cache, not its memory) and the buffer the photo is copied through (ExifTool's memory
# is the run's). It holds no share of the above: a bracket's photo is put in place while the
# next one is fused in its share.
PLACING_BYTES = 6_000_000


def bracket_memory(group):
    if any(f.problem() for f in group):
        # It fails before anything is done with it.
        return 0
    pixels = max(f.pixels or UNKNOWN_PIXELS for f in group)
    samples = sum(f.sample_bytes for f in group)
    return pixels * (ENFUSE_BYTES_PER_PIXEL + ENFUSE_BYTES_PER_FRAME_SAMPLE * samples)


def available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def pool_size(groups, cores):
    """(brackets fused at once, brackets worked on at once, the memory the run takes at most):
    one fused a core, as many as fit in the memory share and the cap, and as many again whose
    photos are put in place meanwhile, as fit."""
    largest = max(1, max(bracket_memory(g) for g in groups))
    free = available_memory()
    budget = min(free * MEMORY_SHARE, MEMORY_CAP) if free else MEMORY_CAP
    size = max(1, min(cores, len(groups), int((budget - RUN_BYTES) // largest)))

    def memory(working):
        return RUN_BYTES + size * largest + (working - size) * PLACING_BYTES
    working = min(len(groups), 2 * size)
    while working > size and memory(working) > budget:
        working -= 1
    return size, working, memory(working)


class Cores:
    """The cores shared out among the enfuses running at once, as their threads: each takes
    its share as it starts and gives it back as it ends. An enfuse takes its part of the cores
    free then, leaving the rest to the brackets that may start beside it. An enfuse keeps its
    threads to its end, so the last brackets of a run, which end alone on cores the others
    leave, take at least an even share of all the cores even while the others still hold
    theirs: a few threads more than cores for a while (asleep while they wait), never more than
    one less than a bracket a core more."""

    def __init__(self, cores, slots, brackets):
        self.lock = threading.Lock()
        self.free = cores
        self.cores = cores
        self.slots = slots
        self.running = 0
        self.unstarted = brackets

    def take(self):
        with self.lock:
            self.unstarted = max(0, self.unstarted - 1)
            beside = min(self.unstarted, self.slots - self.running - 1)
            share = max(1, -(-self.free // (beside + 1)))
            if self.unstarted < self.slots:
                share = max(share, -(-self.cores // self.slots))
            self.free -= share
            self.running += 1
            return share

    def give(self, share):
        with self.lock:
            self.free += share
            self.running -= 1


def granted_cores():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except OSError:
        return os.cpu_count() or 1


class Children:
    """The tools the run's workers have started, so that a stopped run ends every one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def run(self, args, pass_fds=(), env=None, timeout=None, limits=None):
        """As qc_common.run_captured."""
        return self.finish(self.start(args, pass_fds, env, limits), timeout)

    def start(self, args, pass_fds=(), env=None, limits=None):
        with self.lock:
            if self.stopping:
                raise Failure("the run was stopped")
            child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=pass_fds, env=env,
                                     preexec_fn=limits)
            self.running.add(child)
        return child

    def finish(self, child, timeout=None):
        """Waits for a child started here; what it did. One still running after `timeout`
        seconds is killed, and subprocess.TimeoutExpired raised."""
        try:
            try:
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(OSError):
                    child.kill()
                child.communicate()
                raise
        finally:
            with self.lock:
                self.running.discard(child)
        return subprocess.CompletedProcess(child.args, child.returncode, out, err)

    def end(self, child):
        with contextlib.suppress(OSError):
            child.kill()
        self.finish(child)

    def stop(self):
        with self.lock:
            self.stopping = True
            for child in self.running:
                with contextlib.suppress(OSError):
                    child.kill()


class Workers:
    """What the brackets of a run share while they are fused side by side."""

    def __init__(self, children, exiftool, slots, cores, brackets):
        self.children = children
        self.exiftool = exiftool
        # The brackets that may hold their share of the run's memory at once: from their first
        # frame developed to their enfuse's end.
        self.memory = threading.Semaphore(slots)
        self.threads = Cores(cores, slots, brackets)

    def start_enfuse(self, inputs, output, share):
        # Threads that wait for each other asleep, not spinning: on a busy machine a spinning
        # thread takes the core the one it waits for needs. PackBits costs enfuse next to
        # nothing to write, where deflating would hold its memory and its cores on one thread.
        return self.children.start(
            [fusing.enfuse_program(), "--compression=packbits", "-o", output] + inputs,
            env=dict(os.environ, OMP_NUM_THREADS=str(share), OMP_WAIT_POLICY="PASSIVE"))


class Pool:
    """Brackets fused side by side; their outcomes are taken in the order of the collection."""

    def __init__(self, jobs, cores, exiftool):
        self.jobs = jobs
        self.children = Children()
        self.exiftool = exiftool
        self.futures = {}
        self.told = set()
        self.executor = None
        if jobs:
            self.size, working, self.memory = pool_size([job.group for job in jobs], cores)
            self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=working)
            workers = Workers(self.children, self.exiftool, self.size, cores, len(jobs))
            for job in jobs:
                self.futures[job.key] = self.executor.submit(fusing.fuse_job, job, workers)

    def outcome(self, job, finished):
        """The notes of the job's bracket once it is fused (raising its failure); `finished`
        is given the key of every bracket fused meanwhile, once, in the order they finish."""
        future = self.futures[job.key]
        while True:
            for key, other in self.futures.items():
                if key not in self.told and other.done():
                    self.told.add(key)
                    if other.exception() is None:
                        finished(key)
            if future.done():
                return future.result()
            concurrent.futures.wait([f for k, f in self.futures.items() if k not in self.told],
                                    return_when=concurrent.futures.FIRST_COMPLETED)

    def close(self, stopped):
        if self.executor:
            if stopped:
                self.children.stop()
                self.exiftool.kill()
            self.executor.shutdown(wait=True, cancel_futures=True)
