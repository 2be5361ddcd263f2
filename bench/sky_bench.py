#!/usr/bin/env python3
"""sky.py on a generated 24-megapixel photo (6000 x 4000), pinned to one core: the wall time
of each run and its peak memory, for every sky the script ships. Goal: under 10 s and 1 GB.

Usage: sky_bench.py [RUNS]   (3 runs a sky unless told otherwise)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "photo-qc")
WIDTH, HEIGHT = 6000, 4000
GOAL_SECONDS = 10.0
GOAL_BYTES = 1 << 30


def photo(path):
    """A pale sky over the top 40%, a roofline with chimneys, and a grained lawn and house below."""
    rng = np.random.default_rng(24)
    image = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    sky_rows = int(HEIGHT * 0.4)
    t = np.linspace(0, 1, sky_rows, dtype=np.float32)[:, None]
    image[:sky_rows] = np.dstack([235 - 12 * t, 206 - 6 * t, 172 + 12 * t]).astype(np.uint8)
    ground = rng.integers(0, 48, (HEIGHT - sky_rows, WIDTH, 3), dtype=np.uint8)
    image[sky_rows:] = ground + np.array([40, 108, 62], np.uint8)
    cv2.rectangle(image, (1500, sky_rows - 900), (4200, sky_rows + 1200), (72, 84, 150), -1)
    for x in (1900, 3600):
        cv2.rectangle(image, (x, sky_rows - 1300), (x + 220, sky_rows - 900), (60, 60, 90), -1)
    cv2.imwrite(path, image, [cv2.IMWRITE_JPEG_QUALITY, 92])


def one_run(core, args):
    started = time.monotonic()
    child = subprocess.Popen(["taskset", "-c", str(core)] + args, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - started
    err = child.stderr.read().decode("utf-8", "replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("sky.py failed: %s" % err.strip())
    return seconds, usage.ru_maxrss * 1024


def main(argv):
    runs = int(argv[1]) if len(argv) > 1 else 3
    core = min(os.sched_getaffinity(0))
    work = tempfile.mkdtemp(prefix="palomex-sky-bench-")
    try:
        source = os.path.join(work, "IMG_0001.jpg")
        photo(source)
        print("sky.py on a %d x %d photo (%.0f megapixels, %.1f MB JPEG), on core %d, %d runs a sky"
              % (WIDTH, HEIGHT, WIDTH * HEIGHT / 1e6, os.path.getsize(source) / 1e6, core, runs))
        worst_seconds, worst_bytes = 0.0, 0
        for sky in ("blue", "clouds", "dusk"):
            args = [sys.executable, "-u", os.path.join(SCRIPTS, "sky.py"), source, "--all",
                    "--dest", os.path.join(work, "out"), "--sky", sky,
                    "--preview-dir", os.path.join(work, "preview"),
                    "--progress", os.path.join(work, "progress.txt")]
            results = [one_run(core, args) for _ in range(runs)]
            seconds = [s for s, _ in results]
            peak = max(b for _, b in results)
            worst_seconds, worst_bytes = max(worst_seconds, max(seconds)), max(worst_bytes, peak)
            print("  %-7s median %.2f s (min %.2f, max %.2f), peak memory %.0f MB"
                  % (sky, statistics.median(seconds), min(seconds), max(seconds), peak / 1e6))
        within = worst_seconds < GOAL_SECONDS and worst_bytes < GOAL_BYTES
        print("  slowest %.2f s, largest %.0f MB: %s the goal of %.0f s and %.0f MB"
              % (worst_seconds, worst_bytes / 1e6, "within" if within else "OVER", GOAL_SECONDS,
                 GOAL_BYTES / 1e6))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
