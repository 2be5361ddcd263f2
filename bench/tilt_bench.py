#!/usr/bin/env python3
"""run-qc.py on real photographs turned by known angles, measured against hand-picked truth.

Each photo of tilt_truth.json (from Debian packages, through photo_cache) carries lines that are
truly vertical (building edges, window frames) or the level waterline. The photo is turned by
each of ANGLES and enlarged to fill its frame, the truth lines with it, and the turned photos run
through run-qc.py for real: a dry run, then a run that corrects. What run-qc.py wrote is
registered back onto what it was given (ORB features, then ECC on the homography), so the truth
lines follow whatever the script did, rotation or upright. Printed:
  - the tilt left in each photo after the run (median, 95th percentile), against the goal;
  - untilted photos (turned by 0, level as shot and with parallel verticals, within the
    thresholds) that the dry run flagged, and photos left leaning more than they came in;
  - how far the vertical lines spread before and after: their convergence across the photo
    (fitted to one meeting point), and the largest minus smallest angle of the lines; after,
    apart for the photos uprighted, those too steep to upright, those converging under the
    threshold and those not read;
  - photos without verticals or horizon that were turned anyway;
  - the time of one photo of 24 megapixels on one core, dry run and correcting run.
The registration is checked first: it must find every known angle within 0.2 degrees.

Usage: tilt_bench.py [--keep FOLDER] [--scripts FOLDER]   (FOLDER of --scripts holds the run-qc.py
to measure, the repository's own by default)
"""

import argparse
import json
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import photo_cache

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts", "photo-qc")
ANGLES = (-6.0, -3.0, -1.5, -0.5, 0.0, 0.5, 1.5, 3.0, 6.0)
# A photo as shot within this of level, and with verticals converging by less than
# PARALLEL_DEGREES, counts as untilted (run-qc.py's own thresholds).
LEVEL_DEGREES = 0.5
PARALLEL_DEGREES = 1.5
# Leaning more than this beyond what it came with counts as made worse.
WORSE_DEGREES = 0.1
GOALS = {"median": 0.15, "p95": 0.6, "spread": 0.5, "seconds": 1.5, "consistency": 0.6}


def turned(image, angle):
    """The photo turned anticlockwise by angle degrees and enlarged to fill its frame; the 2x3
    matrix that did it."""
    h, w = image.shape[:2]
    r = math.radians(abs(angle))
    scale = max(math.cos(r) + (h / w) * math.sin(r), math.cos(r) + (w / h) * math.sin(r))
    m = cv2.getRotationMatrix2D(((w - 1) / 2.0, (h - 1) / 2.0), angle, scale)
    return cv2.warpAffine(image, m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT), m


def moved(lines, matrix):
    """Lines (x1, y1, x2, y2) through a 2x3 or 3x3 matrix."""
    m = np.vstack([matrix, [0, 0, 1]]) if matrix.shape == (2, 3) else matrix
    pts = np.asarray(lines, np.float64).reshape(-1, 2)
    out = cv2.perspectiveTransform(pts[None], m)[0]
    return out.reshape(-1, 4)


def meeting_point(lines, shape):
    """Where the lines meet, least squares, in homogeneous coordinates of the centred photo in
    long sides."""
    h, w = shape[:2]
    s = max(h, w)
    homog = []
    for x1, y1, x2, y2 in np.asarray(lines, np.float64):
        a = np.array([(x1 - w / 2) / s, (y1 - h / 2) / s, 1.0])
        b = np.array([(x2 - w / 2) / s, (y2 - h / 2) / s, 1.0])
        line = np.cross(a, b)
        homog.append(line / math.hypot(line[0], line[1]))
    return np.linalg.svd(np.asarray(homog))[2][-1]


def lean(truth, lines, shape):
    """The roll a set of truth lines shows, in degrees (positive: tops to the left): the angle of
    the line from the centre to the verticals' meeting point, or of the horizon."""
    if truth == "horizon":
        x1, y1, x2, y2 = np.asarray(lines, np.float64)[0]
        return -math.degrees(math.atan2(y2 - y1, x2 - x1))
    v = meeting_point(lines, shape)
    d = v[:2] if abs(v[2]) < 1e-9 else v[:2] / v[2]
    if d[1] < 0:
        d = -d
    return math.degrees(math.atan2(d[0], d[1]))


def convergence(lines, shape):
    """How far the truth verticals, fitted to one meeting point, converge between the left and
    right edges of the photo, in degrees: what is seen of the keystone, without the few tenths
    of a degree by which each short hand-picked line is off on its own."""
    h, w = shape[:2]
    v = meeting_point(lines, shape)
    if abs(v[2]) < 1e-12:
        return 0.0
    return 2 * math.degrees(math.atan2(w / max(h, w) / 2, math.hypot(v[0] / v[2], v[1] / v[2])))


def spread(lines):
    """Largest minus smallest angle from vertical of the lines, in degrees."""
    angles = []
    for x1, y1, x2, y2 in np.asarray(lines, np.float64):
        if y2 < y1:
            x1, y1, x2, y2 = x2, y2, x1, y1
        angles.append(math.degrees(math.atan2(x2 - x1, y2 - y1)))
    return max(angles) - min(angles)


def registered(given, written):
    """The 3x3 homography that takes pixels of the photo given to run-qc.py to the photo it
    wrote; the identity when it wrote the same photo."""
    if given.shape == written.shape and np.array_equal(given, written):
        return np.eye(3)
    a = cv2.cvtColor(given, cv2.COLOR_BGR2GRAY)
    b = cv2.cvtColor(written, cv2.COLOR_BGR2GRAY)
    orb = cv2.ORB_create(6000)
    ka, da = orb.detectAndCompute(a, None)
    kb, db = orb.detectAndCompute(b, None)
    guess = np.eye(3)
    if da is not None and db is not None and len(ka) > 8 and len(kb) > 8:
        matches = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True).match(da, db)
        if len(matches) >= 8:
            pa = np.float32([ka[m.queryIdx].pt for m in matches])
            pb = np.float32([kb[m.trainIdx].pt for m in matches])
            found, _ = cv2.findHomography(pa, pb, cv2.RANSAC, 2.0)
            if found is not None:
                guess = found
    # ECC refines on the whole picture, also where features are few (skies, water).
    scale = min(1.0, 600 / max(a.shape))
    small = lambda g: cv2.GaussianBlur(cv2.resize(g, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA), (0, 0), 1.0).astype(np.float32)
    s = np.diag([scale, scale, 1.0])
    warp = (s @ guess @ np.linalg.inv(s)).astype(np.float32)
    try:
        # ECC's warp takes the template's (the given photo's) pixels to the input's.
        _, warp = cv2.findTransformECC(small(a), small(b), warp, cv2.MOTION_HOMOGRAPHY,
                                       (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 100, 1e-6), None, 5)
    except cv2.error:
        pass
    return np.linalg.inv(s) @ warp.astype(np.float64) @ s


def run_qc(folder, dry_run, core=None):
    args = [sys.executable, "-u", os.path.join(SCRIPTS, "run-qc.py"), folder, "--progress",
            os.path.join(folder, "..", "progress-%s.txt" % os.path.basename(folder))]
    if dry_run:
        args.append("--dry-run")
    if core is not None:
        args = ["taskset", "-c", str(core)] + args
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", OMP_NUM_THREADS="1",
               PALOMEX_DATA_DIR=os.path.join(folder, "..", "data"))
    started, used = time.monotonic(), _children_cpu()
    ran = subprocess.run(args, capture_output=True, text=True, env=env)
    seconds, cpu = time.monotonic() - started, _children_cpu() - used
    if ran.returncode != 0:
        raise SystemExit("run-qc.py failed on %s:\n%s%s" % (folder, ran.stdout, ran.stderr))
    return ran.stdout, seconds, cpu


def _children_cpu():
    """Processor seconds of the children waited for so far: on a machine others load too, what
    a run costs its core, beside the wall time."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def photo_lines(output):
    """Each photo's own output line, by file name."""
    out = {}
    for line in output.splitlines():
        m = re.match(r"^\[qc\] ([^:]+\.jpg): (.*)$", line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


def flagged(text):
    return "needs straightening" in text


UPRIGHT_OUTCOMES = ("uprighted", "too steep to upright, left converging",
                    "converging under the threshold, not uprighted", "not read or put back")


def upright_outcome(text):
    """What run-qc.py's line for a photo with verticals says it did about their convergence."""
    if "too steeply" in text:
        return UPRIGHT_OUTCOMES[1]
    m = re.search(r"verticals converge (-?[0-9.]+)°", text)
    if not m or "kept as it was" in text:
        return UPRIGHT_OUTCOMES[3]
    if float(m.group(1)) > PARALLEL_DEGREES and text.endswith("straightened"):
        return UPRIGHT_OUTCOMES[0]
    return UPRIGHT_OUTCOMES[2]


def percentile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def check_reference(cases):
    """Registering each turned photo onto its photo as shot must find the known angle: the
    worst miss, and the photos missed by more than 0.2 degrees."""
    worst, missed = 0.0, {}
    for case in cases:
        if case["angle"] == 0:
            continue
        shot = case["shot"]
        found = roll_between(registered(shot, case["image"]), shot.shape)
        miss = abs(found - case["angle"])
        worst = max(worst, miss)
        if miss > 0.2:
            missed[case["name"]] = max(missed.get(case["name"], 0.0), miss)
    return worst, missed


def timing(work, truth, core):
    """Seconds a photo of 24 megapixels (a real photo enlarged to 6000 x 4000, turned by 2
    degrees) adds to a run on one core, dry and correcting: a run of 4 against a run of 1, so
    the start of Python and OpenCV, once a run, is left out; that start; and the processor
    seconds a photo adds."""
    source = next(p for p in truth["photos"] if p["name"] == "street-a")
    image = cv2.imread(str(photo_cache.photo(source["package"], source["member"])))
    big = cv2.resize(image, (6000, 4000), interpolation=cv2.INTER_CUBIC)
    big, _ = turned(big, 2.0)
    ok, data = cv2.imencode(".jpg", big, [cv2.IMWRITE_JPEG_QUALITY, 92])

    def folder_of(count, name):
        folder = os.path.join(work, name)
        os.makedirs(folder)
        for i in range(count):
            with open(os.path.join(folder, "IMG_%04d.jpg" % i), "wb") as f:
                f.write(data.tobytes())
        return folder

    seconds = {}
    for dry in (True, False):
        # A correcting run corrects only once: each run gets fresh photos.
        _, one, one_cpu = run_qc(folder_of(1, "one-%s" % dry), dry, core)
        _, four, four_cpu = run_qc(folder_of(4, "four-%s" % dry), dry, core)
        seconds[dry] = ((four - one) / 3, one - (four - one) / 3, (four_cpu - one_cpu) / 3)
    return seconds


def roll_between(matrix, shape):
    """Degrees by which a homography of pixels turns the photo at its centre (positive:
    anticlockwise, as turned() turns it): the mean turn of a short upright and a short level
    line there."""
    h, w = shape[:2]
    c = np.array([w / 2.0, h / 2.0])
    d = 0.05 * min(h, w)
    pts = cv2.perspectiveTransform(np.float64([[c, c + [0, d], c + [d, 0]]]), matrix)[0]
    up, across = pts[1] - pts[0], pts[2] - pts[0]
    return (math.degrees(math.atan2(up[0], up[1])) - math.degrees(math.atan2(across[1], across[0]))) / 2


def consistency_cases(truth):
    cases = []
    for photo in truth["consistency"]:
        shot = cv2.imread(str(photo_cache.photo(photo["package"], photo["member"])), cv2.IMREAD_COLOR)
        for angle in ANGLES:
            image, _ = turned(shot, angle)
            cases.append({"name": photo["name"], "what": photo["what"], "held_out": photo.get("held_out", False),
                          "angle": angle, "shot": shot, "image": image, "file": "c-%s.jpg" % photo["name"]})
    return cases


def measure(scripts, truth, cases, ccases, others, work, keep):
    """Runs run-qc.py of that folder on every turned photo; fills each case's outcome in."""
    global SCRIPTS
    SCRIPTS = scripts
    by_angle = {}
    for case in cases + ccases:
        by_angle.setdefault(case["angle"], []).append(case)
    for angle, group in by_angle.items():
        folder = os.path.join(work, "turned%+.1f" % angle)
        os.makedirs(folder)
        for case in group:
            case.setdefault("file", "%s.jpg" % case["name"])
            cv2.imwrite(os.path.join(folder, case["file"]), case["image"], [cv2.IMWRITE_JPEG_QUALITY, 95])
            # What run-qc.py is given is the JPEG as written, not the array before it.
            case["given"] = cv2.imread(os.path.join(folder, case["file"]))
        dry = photo_lines(run_qc(folder, True)[0])
        real = photo_lines(run_qc(folder, False)[0])
        for case in group:
            case["dry"] = dry.get(case["file"], "")
            case["real"] = real.get(case["file"], "")
            case["written"] = cv2.imread(os.path.join(folder, case["file"]))
            if "lines" not in case:
                continue
            m = registered(case["given"], case["written"])
            case["after_lines"] = moved(case["lines"], m)
            case["before"] = lean(case["kind"], case["lines"], case["given"].shape)
            case["after"] = lean(case["kind"], case["after_lines"], case["written"].shape)
        if keep:
            shutil.copytree(folder, os.path.join(keep, os.path.basename(folder)), dirs_exist_ok=True)
    # Each turned copy's result against the result of the copy as shot.
    untilted = {c["name"]: c for c in ccases if c["angle"] == 0}
    for case in ccases:
        if case["angle"] != 0:
            base = untilted[case["name"]]["written"]
            case["left"] = roll_between(registered(base, case["written"]), base.shape)
    folder = os.path.join(work, "without-evidence")
    os.makedirs(folder)
    for name, image in others:
        cv2.imwrite(os.path.join(folder, name), image, [cv2.IMWRITE_JPEG_QUALITY, 95])
    other_lines = photo_lines(run_qc(folder, True)[0])
    return sorted(n for n, text in other_lines.items() if flagged(text))


def cant_tell(text):
    return "can't tell" in text or "too few" in text


def print_consistency(ccases):
    """The tilt each turned copy keeps against the copy as shot, both through run-qc.py."""
    turned_ = [c for c in ccases if c["angle"] != 0]
    print("  consistency, no reference needed: %d real photos (%s) turned by %s degrees, each result"
          " registered onto the result of the photo as shot"
          % (len({c["name"] for c in ccases}),
             ", ".join("%d %s" % (len({c["name"] for c in ccases if c["what"] == w}), w)
                       for w in ("interior", "street", "house")),
             ", ".join("%g" % a for a in ANGLES if a)))
    for label, part in (("tuned to", [c for c in turned_ if not c["held_out"]]),
                        ("held out", [c for c in turned_ if c["held_out"]])):
        if not part:
            continue
        left = [abs(c["left"]) for c in part]
        over = sum(1 for v in left if v > 1.0)
        worse = [c for c in part if abs(c["left"]) > abs(c["angle"]) + WORSE_DEGREES]
        p95 = percentile(left, 0.95)
        print("    %s, %d turned copies of %d photos: tilt left median %.2f, 95th percentile %.2f (goal %.2f),"
              " over 1 degree %d (goal at most %d), made worse %d, can't tell %d: %s"
              % (label, len(part), len({c["name"] for c in part}), statistics.median(left), p95,
                 GOALS["consistency"], over, len(part) // 10, len(worse),
                 sum(1 for c in part if cant_tell(c["real"])),
                 "within" if p95 <= GOALS["consistency"] and over <= len(part) // 10 and not worse else "OVER"))
        for what in ("interior", "street", "house"):
            mine = [abs(c["left"]) for c in part if c["what"] == what]
            if mine:
                print("      %-8s %3d copies: median %.2f, 95th percentile %.2f, over 1 degree %d"
                      % (what, len(mine), statistics.median(mine), percentile(mine, 0.95),
                         sum(1 for v in mine if v > 1.0)))
        for name in dict.fromkeys(c["name"] for c in part):
            mine = [c for c in part if c["name"] == name]
            print("      %-18s %s" % (name, " ".join(
                "%+g:%s%+.1f" % (c["angle"], "?" if cant_tell(c["real"]) else "", c["left"]) for c in mine)))
    print("      (turn:tilt left; ? where run-qc.py said it can't tell)")


def report(label, cases, ccases, turned_anyway, others, truth, reference):
    print("%s: run-qc.py of %s" % (label, os.path.relpath(SCRIPTS)))
    print("tilt: run-qc.py on %d real photos (%d with verticals, %d with a horizon) turned by %s degrees: %d cases"
          % (len(truth["photos"]), sum(1 for p in truth["photos"] if "verticals" in p),
             sum(1 for p in truth["photos"] if "horizon" in p), ", ".join("%g" % a for a in ANGLES), len(cases)))
    print("  reference: registration finds every known angle within %.3f degrees (needs 0.2)%s" % (
        reference[0], "".join("; %s missed by %.2f" % m for m in sorted(reference[1].items()))))
    residual = [abs(c["after"]) for c in cases]
    level_shots = [c for c in cases if c["angle"] == 0 and abs(c["before"]) <= LEVEL_DEGREES
                   and (c["kind"] == "horizon" or convergence(c["lines"], c["given"].shape) < PARALLEL_DEGREES)]
    flagged_level = [c["name"] for c in level_shots if flagged(c["dry"])]
    worse = [(c["name"], c["angle"], c["before"], c["after"]) for c in cases
             if abs(c["after"]) > abs(c["before"]) + WORSE_DEGREES]
    unmeasured = sum(1 for c in cases if cant_tell(c["real"]))
    med, p95 = statistics.median(residual), percentile(residual, 0.95)
    print("  tilt left after the run: median %.2f, 95th percentile %.2f, largest %.2f degrees (goal %.2f / %.2f): %s"
          % (med, p95, max(residual), GOALS["median"], GOALS["p95"],
             "within" if med <= GOALS["median"] and p95 <= GOALS["p95"] else "OVER"))
    for kind in ("verticals", "horizon"):
        part = [abs(c["after"]) for c in cases if c["kind"] == kind]
        print("    %-9s median %.2f, 95th percentile %.2f" % (kind, statistics.median(part), percentile(part, 0.95)))
    told = [abs(c["after"]) for c in cases if not cant_tell(c["real"])]
    print("  said it can't tell on %d of %d cases (left as they came); on the %d it read: median %.2f,"
          " 95th percentile %.2f degrees" % (unmeasured, len(cases), len(told), statistics.median(told),
                                              percentile(told, 0.95)))
    print("  untilted photos flagged by the dry run: %d of %d%s" % (
        len(flagged_level), len(level_shots), (" (" + ", ".join(flagged_level) + ")") if flagged_level else ""))
    print("  photos left leaning more than they came in (by over %.1f degrees): %d%s" % (
        WORSE_DEGREES, len(worse), "".join("\n    %s turned %+.1f: %.2f -> %.2f" % w for w in worse)))
    print_consistency(ccases)
    print("  vertical lines' convergence across the photo, before -> after (largest minus smallest"
          " line angle in brackets), degrees, turned by 0:")
    spreads = []
    for c in cases:
        if c["kind"] != "verticals":
            continue
        spreads.append(convergence(c["after_lines"], c["given"].shape))
        if c["angle"] == 0:
            print("    %-14s %5.2f -> %5.2f  (%5.2f -> %5.2f)  %s" % (
                c["name"], convergence(c["lines"], c["given"].shape), spreads[-1],
                spread(c["lines"]), spread(c["after_lines"]), c["real"]))
    print("  convergence after, over every turn, whatever was done: median %.2f, largest %.2f degrees"
          % (statistics.median(spreads), max(spreads)))
    # The goal is about photos uprighted; the others are shown apart, each by what was done.
    groups = {}
    for c in cases:
        if c["kind"] == "verticals":
            groups.setdefault(upright_outcome(c["real"]), []).append(c)
    for outcome in UPRIGHT_OUTCOMES:
        group = groups.get(outcome, [])
        if not group:
            print("  %s: none" % outcome)
            continue
        after = [convergence(c["after_lines"], c["given"].shape) for c in group]
        goal = (" (goal %.2f): %s" % (GOALS["spread"], "within" if statistics.median(after) <= GOALS["spread"] else "OVER")
                if outcome == UPRIGHT_OUTCOMES[0] else "")
        print("  %s, %d cases: convergence after median %.2f, largest %.2f degrees%s"
              % (outcome, len(group), statistics.median(after), max(after), goal))
        for name in dict.fromkeys(c["name"] for c in group):
            mine = [convergence(c["after_lines"], c["given"].shape) for c in group if c["name"] == name]
            print("    %-14s %d turns, median %.2f, largest %.2f" % (name, len(mine), statistics.median(mine), max(mine)))
    print("  photos without verticals or horizon flagged: %d of %d%s" % (
        len(turned_anyway), len(others), (" (" + ", ".join(turned_anyway) + ")") if turned_anyway else ""))


def main(argv):
    parser = argparse.ArgumentParser(prog="tilt_bench.py")
    parser.add_argument("--keep", help="leave the photos run-qc.py wrote in this folder")
    parser.add_argument("--scripts", default=SCRIPTS)
    parser.add_argument("--before", help="a folder of scripts to measure first, the same way (main's, say)")
    args = parser.parse_args(argv[1:])
    with open(os.path.join(HERE, "tilt_truth.json"), encoding="utf-8") as f:
        truth = json.load(f)
    core = min(os.sched_getaffinity(0))
    runs = ([("before", os.path.abspath(args.before))] if args.before else []) + [
        ("after" if args.before else "measured", os.path.abspath(args.scripts))]
    for label, scripts in runs:
        work = tempfile.mkdtemp(prefix="palomex-tilt-bench-")
        try:
            cases = []
            for photo in truth["photos"]:
                shot = cv2.imread(str(photo_cache.photo(photo["package"], photo["member"])), cv2.IMREAD_COLOR)
                kind = "verticals" if "verticals" in photo else "horizon"
                lines = photo[kind] if kind == "verticals" else [photo[kind]]
                for angle in ANGLES:
                    image, m = turned(shot, angle)
                    cases.append({"name": photo["name"], "kind": kind, "angle": angle, "shot": shot,
                                  "image": image, "lines": moved(lines, m)})
            ccases = consistency_cases(truth)
            reference = check_reference(cases + ccases)
            others = []
            for photo in truth["without_evidence"]:
                shot = cv2.imread(str(photo_cache.photo(photo["package"], photo["member"])), cv2.IMREAD_COLOR)
                for angle in (0.0, 3.0):
                    others.append(("%s%+.0f.jpg" % (photo["name"], angle), turned(shot, angle)[0]))
            keep = os.path.join(args.keep, label) if args.keep else None
            turned_anyway = measure(scripts, truth, cases, ccases, others, work, keep)
            report(label, cases, ccases, turned_anyway, others, truth, reference)
            seconds = timing(work, truth, core)
            print("  a 24-megapixel photo on core %d: dry run %.2f s a photo, correcting %.2f s a photo "
                  "(read, measure, correct, write; goal %.1f s); the start of run-qc.py, once a run, %.2f s"
                  % (core, seconds[True][0], seconds[False][0], GOALS["seconds"], seconds[True][1]))
            print("    processor time a photo: dry run %.2f s, correcting %.2f s; load average %.1f over %d cores"
                  % (seconds[True][2], seconds[False][2], os.getloadavg()[0], os.cpu_count()), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
