#!/usr/bin/env python3
"""Checks the photos of a shoot for tilt and straightens those that need it.

Usage: run-qc.py JPEG_FOLDER --progress FILE [--collection NAME] [--dry-run]

Every JPEG directly in the folder is measured where its vertical lines meet (tilt.py), or by
its horizon. One that rolls by more than ROLL_THRESHOLD_DEGREES, or whose verticals converge by
more than KEYSTONE_THRESHOLD_DEGREES across it, is made level and upright, cropped to fill its
frame, and written over itself with its metadata; the untouched photo is kept in the folder's
"Originals" first (a photo is left as it is when Originals leads out of the folder, a link to
elsewhere). Verticals that converge too steeply to make parallel (a view shot steeply upward,
tilt.too_steep) are left converging, and only the roll is corrected, if it needs it. A photo
whose tilt can't be told is left as it is. A straightening that would leave the photo more
tilted than before is not made and is counted as reverted. With --collection, the photos checked (straightened or not) go into that collection
of the collections catalog (qc_common). A dry run only measures.

Output: "[qc] scanned: <N> photos", a line per photo, "<K> of <N> need correction", then one
JSON line {"photos", "corrected", "upright_reverted"[, "collection"]}. Exit 0 when every photo
was checked, 1 when one could not be, 2 for a wrong command line.
"""

import argparse
import json
import os

import collections_catalog
import qc_common
from qc_common import Failure, say

# Measured on real photos: level ones read within 0.4 degrees of their truth, and verticals
# that are parallel read as converging by less than 1 degree.
ROLL_THRESHOLD_DEGREES = 0.5
KEYSTONE_THRESHOLD_DEGREES = 1.5
ORIGINALS_FOLDER = "Originals"
JPEG_QUALITY = 95


def jpeg_names(folder):
    try:
        names = os.listdir(folder)
    except OSError as e:
        raise Failure("Couldn't read %s: %s" % (folder, e.strerror or e))
    return sorted(n for n in names if qc_common.extension(n) in qc_common.JPEG_EXTENSIONS)


def keep_original(folder, name):
    # Someone may have put a link at Originals: a photo is kept only inside the folder.
    originals = qc_common.folder_leading_inside(os.path.join(folder, ORIGINALS_FOLDER), folder, made=True)
    kept = os.path.join(originals, name)
    # A second run keeps the first original, not a photo straightened already.
    if not os.path.exists(kept):
        qc_common.write_file_atomically(
            kept, qc_common.read_shared_bytes(os.path.join(folder, name), qc_common.PHOTO_CAP))


def degrees(value):
    # Adding 0.0 turns a rounded -0.0 into 0.0.
    return "%.1f°" % (round(value, 1) + 0.0)


def described(reading):
    text = "roll %s" % degrees(reading.roll)
    if reading.source == "horizon":
        return text + " by the horizon"
    return text + ", verticals converge %s" % degrees(abs(reading.keystone))


def made_worse(before, after, keystone):
    if after.roll is None:
        return False
    if abs(after.roll) > max(abs(before.roll) if abs(before.roll) > ROLL_THRESHOLD_DEGREES else 0,
                             ROLL_THRESHOLD_DEGREES):
        return True
    if abs(before.roll) > ROLL_THRESHOLD_DEGREES and abs(after.roll) >= abs(before.roll):
        return True
    return keystone and abs(after.keystone) >= abs(before.keystone)


def check_photo(folder, name, dry_run):
    """One of "level", "unmeasured", "needs", "corrected", "reverted", with its line."""
    import tilt
    path = os.path.join(folder, name)
    image = qc_common.read_photo(path)
    reading = tilt.measure(image)
    if reading.roll is None:
        return "unmeasured", "%s: can't tell its tilt (%s)" % (name, reading.reason)
    level = abs(reading.roll) > ROLL_THRESHOLD_DEGREES
    keystone = abs(reading.keystone) > KEYSTONE_THRESHOLD_DEGREES
    steep = keystone and tilt.too_steep(reading)
    keystone = keystone and not steep
    steep_note = "the verticals converge too steeply to correct" if steep else ""
    if not level and not keystone:
        if steep:
            return "level", "%s: %s, left as it was: %s" % (name, described(reading), steep_note)
        return "level", "%s: level (%s)" % (name, described(reading))
    if dry_run:
        return "needs", "%s: %s, needs straightening%s" % (
            name, described(reading), " (the roll only: %s)" % steep_note if steep else "")
    # Only what is over its threshold is corrected: a roll under it is as likely a misreading.
    matrix = tilt.correction(image.shape, reading, keystone=keystone, level=level)
    after = tilt.measure_corrected(image, matrix)
    if made_worse(reading, after, keystone):
        return "reverted", "%s: %s, but straightening would leave %s; kept as it was" % (
            name, described(reading), described(after))
    fixed = tilt.corrected(image, matrix)
    keep_original(folder, name)
    qc_common.write_jpeg(path, fixed, JPEG_QUALITY, metadata_from=path)
    return "corrected", "%s: %s, %s" % (
        name, described(reading), "levelled only: %s" % steep_note if steep else "straightened")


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
                collections_catalog.add_to_collection(args.collection, checked)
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
