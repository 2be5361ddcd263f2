#!/usr/bin/env python3
"""Exports the picks of a collection as JPEGs.

Usage: export-shoot.py --min-stars N [--dry-run] [--collection NAME]

The collection comes from the collections catalog (collections_catalog.py); without
--collection it is the catalog's only one. Its photos outside the Dropbox folder (PALOMEX_DROPBOX_DIR, links followed)
are left out. Its picks are its photos rated N stars or more, the rating read from each
photo's .xmp sidecar or its own XMP packet. They go as JPEGs (with their metadata when they are
JPEGs already) into the folder "Photos" of the shoot the photos belong to: the folder holding
them, or the one above when that is "Fused" or "RAW". A "Photos" folder that leads out of its
shoot or out of the Dropbox folder (a link to elsewhere) is refused. Photos this script exported there before
that are no longer picks are taken away again, so the folder holds the picks only; the record
".palomex-export.json" there, {"collection", "files": [names], "sha256": {name: digest}}, says
which, and one is taken away only while it holds the very bytes written (a photo someone put
there under that name since is left alone). A dry run only counts.

Output: "[export] active source: <name> (<picks> of <photos> rated N stars or more)",
"[export] destination: <folder>", then "<K> photos to <folder>" once K photos are written (a
dry run ends with what it would export instead). Exit 0 on success; 1 with the reason as the
last line when the collection cannot be read, has no picks to export, or a pick could not be
written; 2 for a wrong command line.
"""

import argparse
import hashlib
import json
import os

import collections_catalog
import qc_common
from qc_common import Failure, say

DESTINATION_FOLDER = "Photos"
EXPORT_RECORD = ".palomex-export.json"
EXPORT_RECORD_CAP = 4 << 20
JPEG_QUALITY = 92


def stars(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("a number of stars can't be below 0")
    return value


def chosen_collection(name):
    collections = collections_catalog.read_collections()
    if name is not None:
        if name not in collections:
            raise Failure("There is no collection called \"%s\" in the catalog" % name)
        return name, collections[name]
    if len(collections) == 1:
        return next(iter(collections.items()))
    if not collections:
        raise Failure("The catalog has no collections yet")
    raise Failure("Say which collection to export: the catalog holds %d" % len(collections))


def shoot_of(photo):
    folder = os.path.dirname(os.path.abspath(photo))
    if os.path.basename(folder).lower() in ("fused", "raw"):
        return os.path.dirname(folder)
    return folder


def checked_destination(destination, shoot, dropbox, made=False):
    """Someone may have put a link at Photos: the export stays in its shoot, inside Dropbox
    (qc_common.folder_leading_inside, made when `made`)."""
    qc_common.folder_leading_inside(destination, shoot)
    qc_common.folder_leading_inside(destination, dropbox, made=made)
    if made:
        qc_common.folder_leading_inside(destination, shoot)


def export_names(picks):
    """A JPEG name per pick; photos of the same name from different folders get "-2", "-3"."""
    names, taken = [], set()
    for photo in picks:
        stem = os.path.splitext(os.path.basename(photo))[0]
        name, n = stem + ".jpg", 1
        while name.lower() in taken:
            n += 1
            name = "%s-%d.jpg" % (stem, n)
        taken.add(name.lower())
        names.append(name)
    return names


def earlier_exports(destination):
    """The files an earlier export wrote here, each with the SHA-256 of what it wrote."""
    try:
        record = qc_common.read_shared_record(os.path.join(destination, EXPORT_RECORD),
                                              EXPORT_RECORD_CAP)
    except qc_common.Unreadable as e:
        say("export", "couldn't read %s (%s); earlier exports stay where they are" % (
            EXPORT_RECORD, e))
        return {}
    if not isinstance(record, dict):
        return {}
    files, digests = record.get("files"), record.get("sha256")
    if not isinstance(files, list) or not isinstance(digests, dict):
        return {}
    return {n: digests[n] for n in files if isinstance(n, str) and os.path.basename(n) == n
            and isinstance(digests.get(n), str)}


def still_as_exported(path, digest):
    """The file holds exactly the bytes an export wrote there."""
    try:
        return qc_common.is_plain_file(path) and qc_common.shared_sha256(path) == digest.lower()
    except OSError:
        return False


def export(picks, destination, collection):
    names = export_names(picks)
    written, digests, failures = [], {}, []
    for photo, name in zip(picks, names):
        try:
            image = qc_common.read_photo(photo)
            data = qc_common.write_jpeg(os.path.join(destination, name), image, JPEG_QUALITY,
                                        metadata_from=photo)
        except (Failure, OSError) as e:
            failures.append("%s: %s" % (os.path.basename(photo), e))
            continue
        written.append(name)
        digests[name] = hashlib.sha256(data).hexdigest()
        say("export", name)
    earlier = earlier_exports(destination)
    for stale in sorted(set(earlier) - set(written)):
        path = os.path.join(destination, stale)
        if still_as_exported(path, earlier[stale]):
            os.unlink(path)
    qc_common.write_file_atomically(
        os.path.join(destination, EXPORT_RECORD),
        json.dumps({"collection": collection, "files": written, "sha256": digests},
                   indent=2) + "\n")
    return written, failures


def main(argv):
    parser = argparse.ArgumentParser(prog="export-shoot.py")
    parser.add_argument("--min-stars", type=stars, required=True)
    parser.add_argument("--dry-run", action="store_true")
    parser.add_argument("--collection")
    args = parser.parse_args(argv)
    try:
        dropbox = qc_common.dropbox_dir()
        if not dropbox:
            raise Failure("Couldn't tell where the Dropbox folder is, so nothing is exported")
        name, photos = chosen_collection(args.collection)
        # The catalog may name any file: only the shoots' own photos go, and only into a shoot.
        inside = [p for p in photos if qc_common.leads_inside(p, dropbox)]
        present = [p for p in inside if os.path.isfile(p)]
        picks = [p for p in present if qc_common.photo_rating(p) >= args.min_stars]
        say("export", "active source: %s (%d of %d rated %d stars or more)" % (
            name, len(picks), len(photos), args.min_stars))
        if len(inside) < len(photos):
            say("export", "%d photos of the collection aren't inside the Dropbox folder %s; they are "
                "left out" % (len(photos) - len(inside), dropbox))
        if len(present) < len(inside):
            say("export", "%d photos of the collection are no longer on disk" % (len(inside) - len(present)))
        if photos and not inside:
            raise Failure("No photo of %s is inside the Dropbox folder %s" % (name, dropbox))
        if not present:
            raise Failure("No photo of %s is on disk" % name)
        shoots = [shoot_of(p) for p in (picks or present)]
        shoot = os.path.commonpath(shoots)
        destination = os.path.join(shoot, DESTINATION_FOLDER)
        say("export", "destination: %s" % destination)
        checked_destination(destination, shoot, dropbox)
        if args.dry_run:
            say("export", "dry run: %d photos would be exported" % len(picks))
            return 0
        if not picks:
            raise Failure("No photo of %s is rated %d stars or more" % (name, args.min_stars))
        checked_destination(destination, shoot, dropbox, made=True)
        written, failures = export(picks, destination, name)
        say("export", "%d photos to %s" % (len(written), destination))
        if failures:
            for failure in failures:
                say("export", failure)
            raise Failure("%d of %d photos couldn't be exported" % (len(failures), len(picks)))
    except Failure as e:
        say("export", str(e))
        return 1
    except OSError as e:
        say("export", "Couldn't export: %s" % (e.strerror or e))
        return 1
    return 0


if __name__ == "__main__":
    qc_common.run_main(main, "[export] stopped before the end")
