#!/usr/bin/env python3
"""Checks the photos of a shoot for tilt and straightens those that need it.

Usage: run-qc.py JPEG_FOLDER --progress FILE [--collection NAME] [--dry-run]

Every JPEG directly in the folder is measured from its near-vertical lines. One tilted by more
than THRESHOLD_DEGREES is turned back, enlarged just enough to fill its frame, and written
over itself with its metadata; the untouched photo is kept in the folder's "Originals" first.
A straightening that leaves the photo more tilted than before is undone and counted as
reverted. With --collection, the photos checked (straightened or not) go into that collection
of the collections catalog (qc_common). A dry run only measures.

Output: "[qc] scanned: <N> photos", a line per photo, "<K> of <N> need correction", then one
JSON line {"photos", "corrected", "upright_reverted"[, "collection"]}. Exit 0 when every photo
was checked, 1 when one could not be, 2 for a wrong command line.
"""

import argparse
import json
import os

import qc_common
from qc_common import Failure, say

THRESHOLD_DEGREES = 0.5
ORIGINALS_FOLDER = "Originals"
JPEG_QUALITY = 95


def jpeg_names(folder):
    try:
        names = os.listdir(folder)
    except OSError as e:
        raise Failure("Couldn't read %s: %s" % (folder, e.strerror or e))
    return sorted(n for n in names if qc_common.extension(n) in qc_common.JPEG_EXTENSIONS)


def keep_original(folder, name):
    originals = os.path.join(folder, ORIGINALS_FOLDER)
    os.makedirs(originals, exist_ok=True)
    kept = os.path.join(originals, name)
    # A second run keeps the first original, not a photo straightened already.
    if not os.path.exists(kept):
        qc_common.write_file_atomically(
            kept, qc_common.read_shared_bytes(os.path.join(folder, name), qc_common.PHOTO_CAP))


def check_photo(folder, name, dry_run):
    """One of "level", "unmeasured", "needs", "corrected", "reverted", with its line."""
    import tilt
    path = os.path.join(folder, name)
    image = qc_common.read_photo(path)
    measured, lines = tilt.measure_tilt(image)
    if measured is None:
        return "unmeasured", "%s: too few vertical lines to measure (%d)" % (name, lines)
    if abs(measured) <= THRESHOLD_DEGREES:
        return "level", "%s: level (%.1f°)" % (name, measured)
    if dry_run:
        return "needs", "%s: tilted %.1f°, needs straightening" % (name, measured)
    fixed = tilt.straightened(image, measured)
    after, _ = tilt.measure_tilt(fixed)
    if after is not None and abs(after) >= abs(measured):
        return "reverted", "%s: tilted %.1f°, but straightening left %.1f°; kept as it was" % (
            name, measured, after)
    keep_original(folder, name)
    qc_common.write_jpeg(path, fixed, JPEG_QUALITY, metadata_from=path)
    return "corrected", "%s: tilted %.1f°, straightened" % (name, measured)


def main(argv):
    parser = argparse.ArgumentParser(prog="run-qc.py")
    parser.add_argument("folder")
    parser.add_argument("--progress", required=True)
    parser.add_argument("--collection")
    parser.add_argument("--dry-run", action="store_true")
    args = parser.parse_args(argv)
    progress = qc_common.Progress(args.progress)

    try:
        names = jpeg_names(args.folder)
    except Failure as e:
        say("qc", str(e))
        return 1
    say("qc", "scanned: %d photos" % len(names))
    counts = {"needs": 0, "corrected": 0, "reverted": 0, "unreadable": 0}
    checked = []
    for i, name in enumerate(names):
        progress.update(i / max(1, len(names)),
                        "%s (%d of %d)" % (os.path.splitext(name)[0], i + 1, len(names)))
        try:
            outcome, line = check_photo(args.folder, name, args.dry_run)
        except (Failure, OSError) as e:
            outcome, line = "unreadable", "%s: %s" % (name, e)
        if outcome in ("needs", "corrected", "reverted"):
            counts["needs"] += 1
        if outcome in counts and outcome != "needs":
            counts[outcome] += 1
        if outcome != "unreadable":
            checked.append(os.path.join(args.folder, name))
        say("qc", line)

    progress.update(1, "checked %d photos" % len(names))
    say("qc", "%d of %d need correction" % (counts["needs"], len(names)))
    report = {"photos": len(names), "corrected": counts["corrected"],
              "upright_reverted": counts["reverted"]}
    catalog_failure = None
    if args.collection:
        try:
            if not args.dry_run:
                qc_common.add_to_collection(args.collection, checked)
            report["collection"] = args.collection
        except Failure as e:
            catalog_failure = str(e)
    print(json.dumps(report), flush=True)
    if counts["unreadable"]:
        say("qc", "%d of %d photos couldn't be checked" % (counts["unreadable"], len(names)))
    if catalog_failure:
        say("qc", catalog_failure)
    return 1 if counts["unreadable"] or catalog_failure else 0


if __name__ == "__main__":
    qc_common.run_main(main, "[qc] stopped before the end")
