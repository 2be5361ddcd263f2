#!/usr/bin/env python3
"""Fuses the exposure brackets of a shoot and puts the results in its collection.

Usage: brackets.py RAW_FOLDER --collection NAME --progress FILE [--categories a,b] [--resume]

The photos are the raw, JPEG and TIFF files directly in RAW_FOLDER, links left out (a JPEG or
TIFF beside a raw file of the same name is the camera's copy of that frame and is left out too)
whose category, as the routing record ".palomex-routes.json" beside them gives it, is edited
here: the categories given, else those the record routes to this machine, else all. In capture
order, a frame joins the bracket before it when it was taken at most BRACKET_GAP_SECONDS after
that bracket's last frame and, when the camera marks its brackets, it is marked as a bracket
frame with an offset; otherwise when its exposure differs from every frame of the bracket by
MIN_STEP_EV or more.

Each bracket is fused with enfuse (PALOMEX_ENFUSE, else enfuse on the PATH) into
"<shoot>/Fused/<first frame>_fused.tif", raw frames developed to 16-bit TIFF with dcraw_emu
first (the camera's white balance and colour, turned upright; within the memory, file size and
time a raw file of its declared size needs). Frames that moved between shots are aligned to
the frame of middle exposure first (OpenCV's ECC, shift and turn) and the fused photo is
cropped to what all of them cover; frames that lie within half a pixel of each other are fused
as they are (told on reduced frames, tile by tile, without loading OpenCV), and a bracket whose
alignment doesn't converge is fused as shot with a line saying so. A bracket whose frames are
not all of one size, or that holds a frame declaring more pixels than a photo has, or a raw file
that can't be developed, fails with a line saying why; the others go on. Fused photos and
single frames go into the collection in capture order. A "Fused" folder that leads out of the
shoot (a link to elsewhere) fails the run before anything is written.

A JPEG frame's size and tags are read by Pillow (frame_file.py); ExifTool, kept open for the
run, reads the other photos' tags and a JPEG's maker notes, and copies the Exif of a bracket's
middle frame onto its fused photo. A frame is read again only as the file first read (a link, a
FIFO or another file put in its place fails its bracket), and every tool is given that open
file, never its name again. A photo that can't be read as one goes on as a single photo, and one
without a capture time too, each with a line.

The brackets are fused side by side, one a core of those the process may run on, and no more at
once than fit in half the memory free when the run starts and in 2 GB whatever the cores (enfuse
takes about 14 bytes a pixel and 8 more for each frame of 8-bit samples, 16 of 16-bit ones: 3
frames of 11.6 megapixels about 0.44 GB, so 4 of them at a time, of 20 megapixels about 0.76 GB,
so 2 of them); the line "fusing <N> brackets, <K> at a time (in at most <M> MB)" states that
bound. The cores are shared out among the enfuses running at once, as their threads (the last
brackets of a run take an even share of all of them even while the others hold theirs). A
tripod bracket's enfuse starts while its frames are checked, and the next bracket's while the
last one's photo is tagged and put in place. A bracket fused ahead of its turn is recorded in
the run record at once, so a run killed meanwhile fuses it no more.

The run is kept in ".palomex-run.json" beside the photos: {"runs": [{"host", "pid", "started",
"finished", "collection", "categories", "done": {bracket: fused photo relative to the shoot},
"failed"}, ...]}.
`finished` stays null until the run ends. With --resume, a bracket an earlier run fused whose
photo is still there is not fused again.

Output: "[brackets] scanned: <N> photos", a line per bracket, then one JSON line {"collection",
"fused", "singles"}; "nothing to do yet: ..." when none of the photos to edit are there. Exit 0
when every bracket was fused, 1 when one was not or a step failed, 2 for a wrong command line,
143 when stopped by SIGTERM.
"""


import os
import sys

import exiftool_session
import qc_common
import shoot_brackets


def holds_photos(argv):
    """Whether the folder a run is given holds photos: ExifTool then reads some of their tags
    and copies them onto the fused photos."""
    for folder in argv:
        if not folder.startswith("-") and os.path.isdir(folder):
            with os.scandir(folder) as entries:
                return any(qc_common.extension(e.name) in shoot_brackets.TAKEN for e in entries)
    return False


# ExifTool's Perl takes longer to load than the rest of this script: a run that needs it starts
# it first, so that it loads while the script does.
started_exiftool = [exiftool_session.start_exiftool()] if __name__ == "__main__" and holds_photos(
    sys.argv[1:]) else []

import argparse
import importlib
import json
import math
import tempfile

import collections_catalog
import fusing
import fusing_pool
from qc_common import Failure, say
from run_record import RunRecord


def category_list(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in shoot_brackets.CATEGORIES]
    if unknown:
        raise argparse.ArgumentTypeError("unknown category %s (use %s)" % (
            ", ".join(unknown), ", ".join(shoot_brackets.CATEGORIES)))
    return names


def main(argv):
    parser = argparse.ArgumentParser(prog="brackets.py")
    parser.add_argument("raw_folder")
    parser.add_argument("--collection", required=True)
    parser.add_argument("--progress", required=True)
    parser.add_argument("--categories", type=category_list)
    parser.add_argument("--resume", action="store_true")
    args = parser.parse_args(argv)
    try:
        return run(args)
    except Failure as e:
        say("brackets", str(e))
        return 1


class Job:
    def __init__(self, group, number_of, count, shoot, fused_folder, work):
        self.group = group
        stem = os.path.splitext(group[0].name)[0]
        self.counter = "%s (%d of %d)" % (stem, number_of, count)
        self.fraction = (number_of - 1) / count
        self.key = shoot_brackets.bracket_key(group)
        self.output = os.path.join(fused_folder, stem + "_fused.tif")
        self.shoot = shoot
        # Kept relative to the shoot, which another machine finds under another root.
        self.kept = os.path.relpath(self.output, shoot)
        self.work = work


def run(args):
    progress = qc_common.Progress(args.progress)
    folder = args.raw_folder
    if not os.path.isdir(folder):
        raise Failure("Couldn't read %s: it isn't a folder on this machine" % folder)
    record = shoot_brackets.routing_record(folder)
    categories = args.categories or (shoot_brackets.here_categories(record) if record
                                     else list(shoot_brackets.CATEGORIES))
    photos = shoot_brackets.photos_to_edit(folder, categories, record)
    if not categories:
        say("brackets", "nothing to do: no category of this shoot is edited here")
        return 0
    if not photos:
        say("brackets", "nothing to do yet: no %s photos in %s" % (" or ".join(categories), folder))
        return 0
    say("brackets", "scanned: %d photos" % len(photos))
    exiftool = exiftool_session.ExifTool(started_exiftool.pop() if started_exiftool else None)
    try:
        with tempfile.TemporaryDirectory(prefix="palomex-brackets-") as work:
            return fuse_shoot(args, progress, folder, categories, photos, exiftool, work)
    finally:
        exiftool.close()


def fuse_shoot(args, progress, folder, categories, photos, exiftool, work):
    # ExifTool's writing takes a while to load: it does so after ExifTool has read the photos
    # and while the brackets are checked and fused.
    warming = []

    def warm_up():
        if not warming:
            warming.append(True)
            for command in fusing.warm_up_tags(work):
                exiftool.begin(command)

    # While ExifTool reads, the check's modules load too. Without photos for it to read, no
    # bracket waits for them: they load beside the first enfuse.
    def meanwhile():
        # With the decoders of the usual formats, which Pillow otherwise loads as it first opens
        # a photo.
        importlib.import_module("PIL.Image").preinit()
        warm_up()
        importlib.import_module("numpy")
    frames = shoot_brackets.read_frames(photos, exiftool, meanwhile)
    warm_up()
    groups = shoot_brackets.group_brackets(frames)
    brackets = [g for g in groups if len(g) > 1]
    say("brackets", "%d brackets and %d single photos (%s)" % (
        len(brackets), len(groups) - len(brackets), ", ".join(categories)))

    shoot = shoot_brackets.shoot_folder(folder)
    fused_folder = os.path.join(shoot, shoot_brackets.FUSED_FOLDER)
    # Someone may have put a link at Fused: what leads out of the shoot is neither swept nor
    # written into.
    qc_common.folder_leading_inside(fused_folder, shoot)
    # A run killed part way leaves its temporary files behind; the next one here takes them.
    for written_into in (folder, fused_folder):
        qc_common.remove_own_leftovers(written_into)
    runs = RunRecord(folder)
    earlier = runs.earlier_done() if args.resume else {}
    runs.begin(args.collection, categories)
    fused = singles = 0
    jobs = [Job(g, i + 1, len(brackets), shoot, fused_folder, work) for i, g in enumerate(brackets)]
    by_group = {id(job.group): job for job in jobs}
    to_fuse = [job for job in jobs
               if not (earlier.get(job.key) == job.kept and os.path.isfile(job.output))]
    pool = fusing_pool.Pool(to_fuse, fusing_pool.granted_cores(), exiftool)
    if to_fuse:
        say("brackets", "fusing %d brackets, %d at a time (in at most %d MB)" % (
            len(to_fuse), pool.size, math.ceil(pool.memory / 1e6)))
    stopped = True
    try:
        for group in groups:
            if len(group) == 1:
                collections_catalog.add_to_collection(args.collection, [group[0].path])
                singles += 1
                continue
            job = by_group[id(group)]
            progress.update(job.fraction, job.counter)
            if job.key not in pool.futures:
                say("brackets", "%s: fused by an earlier run" % job.counter)
            else:
                try:
                    notes = pool.outcome(job, lambda key: finished(runs, key, jobs))
                except (Failure, OSError) as e:
                    say("brackets", "%s: couldn't fuse %d frames: %s" % (job.counter, len(group), e))
                    runs.entry["failed"].append(job.key)
                    runs.save()
                    continue
                for note in notes:
                    say("brackets", "%s: %s" % (job.counter, note))
                say("brackets", "%s: fused %d frames into %s" % (job.counter, len(group),
                                                                 os.path.basename(job.output)))
            collections_catalog.add_to_collection(args.collection, [job.output])
            if runs.entry["done"].get(job.key) != job.kept:
                runs.entry["done"][job.key] = job.kept
                runs.save()
            fused += 1
        stopped = False
    finally:
        pool.close(stopped)

    runs.entry["finished"] = qc_common.now_stamp()
    runs.save()
    failed = len(runs.entry["failed"])
    # A shoot of single photos has nothing to fuse, which "fused 0 of 0" would not say.
    progress.update(1, "fused %d of %d brackets" % (fused, len(brackets)) if brackets
                    else "no brackets to fuse")
    print(json.dumps({"collection": args.collection, "fused": fused, "singles": singles}),
          flush=True)
    if failed:
        say("brackets", "%d of %d brackets couldn't be fused" % (failed, len(brackets)))
        return 1
    return 0


def finished(runs, key, jobs):
    """A bracket fused ahead of its turn is recorded at once: a run killed before its turn
    comes does not fuse it again."""
    runs.entry["done"][key] = next(job.kept for job in jobs if job.key == key)
    runs.save()


if __name__ == "__main__":
    qc_common.run_main(main, "[brackets] stopped before the end; a run with --resume goes on from here")
