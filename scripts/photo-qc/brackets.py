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
first. Fused photos and single frames go into the collection in capture order.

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

import argparse
import datetime
import json
import math
import os
import shutil
import socket
import subprocess
import tempfile

import qc_common
from qc_common import Failure, say

CATEGORIES = ("aerial", "interior", "exterior")
ROUTING_RECORD = ".palomex-routes.json"
RUN_RECORD = ".palomex-run.json"
# As large as the program reads them.
ROUTING_RECORD_CAP = 16 << 20
RUN_RECORD_CAP = 4 << 20
FUSED_FOLDER = "Fused"
BRACKET_GAP_SECONDS = 7.0
MIN_STEP_EV = 0.3
KEPT_RUNS = 20
TAKEN = qc_common.RAW_EXTENSIONS | qc_common.JPEG_EXTENSIONS | qc_common.TIFF_EXTENSIONS
EXIF_TAGS = ("DateTimeOriginal", "SubSecTimeOriginal", "BracketMode", "AEBBracketValue",
             "ExposureTime", "FNumber", "ISO", "ExposureCompensation")


# --- what to edit ------------------------------------------------------------------------------

def category_list(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in CATEGORIES]
    if unknown:
        raise argparse.ArgumentTypeError("unknown category %s (use %s)" % (
            ", ".join(unknown), ", ".join(CATEGORIES)))
    return names


def routing_record(folder):
    try:
        record = qc_common.read_shared_record(os.path.join(folder, ROUTING_RECORD),
                                              ROUTING_RECORD_CAP)
    except qc_common.Unreadable as e:
        say("brackets", "couldn't read %s (%s); going on without it" % (ROUTING_RECORD, e))
        return None
    return record if isinstance(record, dict) else None


def here_categories(record):
    """The categories edited on this machine: routed here, or here as well as elsewhere."""
    routes = record.get("routes")
    routes = routes if isinstance(routes, dict) else {}
    here = []
    for category in CATEGORIES:
        route = routes.get(category)
        if not isinstance(route, dict):
            here.append(category)
            continue
        also = route.get("also")
        if route.get("kind") == "here" or (isinstance(also, dict) and also.get("kind") == "here"):
            here.append(category)
    return here


def photos_to_edit(folder, categories, record):
    try:
        names = sorted(os.listdir(folder))
    except OSError as e:
        raise Failure("Couldn't read %s: %s" % (folder, e.strerror or e))
    # A link is not taken: it may lead to a photo outside the shoot.
    taken = [n for n in names if not n.startswith(".") and qc_common.extension(n) in TAKEN
             and qc_common.is_plain_file(os.path.join(folder, n))]
    raw_stems = {os.path.splitext(n)[0] for n in taken
                 if qc_common.extension(n) in qc_common.RAW_EXTENSIONS}
    taken = [n for n in taken if qc_common.extension(n) in qc_common.RAW_EXTENSIONS
             or os.path.splitext(n)[0] not in raw_stems]
    known = record.get("categories") if record else None
    known = known if isinstance(known, dict) else {}
    # A photo the record does not name is an interior, as the import sorts it.
    return [os.path.join(folder, n) for n in taken if known.get(n, "interior") in categories]


# --- brackets ----------------------------------------------------------------------------------

class Frame:
    def __init__(self, path, tags):
        self.path = path
        self.name = os.path.basename(path)
        self.time = capture_seconds(tags)
        self.bracket_mode = number(tags.get("BracketMode"))
        self.offset = number(tags.get("AEBBracketValue"))
        self.exposure = exposure_value(tags)


def number(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value.strip().lstrip("+"))
        except ValueError:
            return None
    return None


def capture_seconds(tags):
    text = tags.get("DateTimeOriginal")
    if not isinstance(text, str):
        return None
    try:
        moment = datetime.datetime.strptime(text.strip()[:19], "%Y:%m:%d %H:%M:%S")
    except ValueError:
        return None
    seconds = (moment - datetime.datetime(1970, 1, 1)).total_seconds()
    fraction = str(tags.get("SubSecTimeOriginal", "")).strip()
    if fraction.isdigit():
        seconds += int(fraction) / 10 ** len(fraction)
    return seconds


def exposure_value(tags):
    """How much light the frame took, in stops: exposure time times ISO over the f-number
    squared; else the exposure compensation."""
    time = number(tags.get("ExposureTime"))
    if time and time > 0:
        iso = number(tags.get("ISO")) or 100.0
        aperture = number(tags.get("FNumber")) or 1.0
        return math.log2(time * iso / (aperture * aperture))
    return number(tags.get("ExposureCompensation"))


def read_frames(paths):
    exiftool = qc_common.tool("exiftool")
    ran = subprocess.run([exiftool, "-j", "-n", "-q", "-q", "-charset", "filename=utf8"]
                         + ["-" + t for t in EXIF_TAGS] + paths,
                         stdin=subprocess.DEVNULL, capture_output=True)
    try:
        entries = json.loads(ran.stdout.decode("utf-8", "replace") or "[]")
    except ValueError:
        raise Failure("exiftool couldn't read the capture times of the photos")
    by_path = {e.get("SourceFile"): e for e in entries if isinstance(e, dict)}
    return [Frame(p, by_path.get(p, {})) for p in paths]


def group_brackets(frames):
    """The frames in capture order, grouped into brackets (a single frame is a group of one)."""
    frames = sorted(frames, key=lambda f: (f.time is None, f.time or 0.0, f.name.encode()))
    groups = []
    for frame in frames:
        group = groups[-1] if groups else None
        if group and joins(group, frame):
            group.append(frame)
        else:
            groups.append([frame])
    return groups


def joins(group, frame):
    first, last = group[0], group[-1]
    if frame.time is None or last.time is None or frame.time - last.time > BRACKET_GAP_SECONDS:
        return False
    if first.bracket_mode is not None or frame.bracket_mode is not None:
        # The camera says which frames are bracket frames.
        return (first.bracket_mode == 1 and frame.bracket_mode == 1 and frame.offset is not None
                and abs(frame.offset) >= 0.01)
    if frame.exposure is None:
        return False
    return all(other.exposure is not None and abs(frame.exposure - other.exposure) >= MIN_STEP_EV
               for other in group)


def bracket_key(group):
    return "+".join(f.name for f in group)


# --- the run record ----------------------------------------------------------------------------

class RunRecord:
    def __init__(self, folder):
        self.path = os.path.join(folder, RUN_RECORD)
        self.runs = []
        try:
            value = qc_common.read_shared_record(self.path, RUN_RECORD_CAP)
            if isinstance(value, dict) and isinstance(value.get("runs"), list):
                self.runs = value["runs"]
            elif value is not None:
                say("brackets", "%s holds no list of runs; starting it anew" % RUN_RECORD)
        except qc_common.Unreadable as e:
            say("brackets", "couldn't read %s (%s); starting it anew" % (RUN_RECORD, e))
        self.entry = None

    def earlier_done(self):
        done = {}
        for run in self.runs:
            if isinstance(run, dict) and isinstance(run.get("done"), dict):
                done.update((k, v) for k, v in run["done"].items() if isinstance(v, str))
        return done

    def begin(self, collection, categories):
        self.entry = {"host": socket.gethostname(), "pid": os.getpid(),
                      "started": qc_common.now_stamp(), "finished": None,
                      "collection": collection, "categories": categories, "done": {}, "failed": []}
        self.runs = self.runs[-(KEPT_RUNS - 1):] + [self.entry]
        self.save()

    def save(self):
        try:
            qc_common.write_file_atomically(self.path, json.dumps({"runs": self.runs}, indent=2) + "\n")
        except OSError as e:
            raise Failure("Couldn't write %s: %s" % (self.path, e.strerror or e))


# --- fusing ------------------------------------------------------------------------------------

def enfuse_program():
    named = os.environ.get("PALOMEX_ENFUSE", "")
    if named:
        return named
    return qc_common.tool("enfuse")


def shoot_folder(raw_folder):
    raw_folder = os.path.abspath(raw_folder)
    if os.path.basename(raw_folder).lower() == "raw":
        return os.path.dirname(raw_folder)
    return raw_folder


def fuse(group, output, work):
    inputs = []
    developed = False
    for frame in group:
        if qc_common.extension(frame.path) in qc_common.RAW_EXTENSIONS:
            tiff = os.path.join(work, os.path.splitext(frame.name)[0] + ".tif")
            qc_common.develop_raw(frame.path, tiff)
            inputs.append(tiff)
            developed = True
        else:
            inputs.append(frame.path)
    # Written under a fresh name of its own (never one someone else may have put a link at),
    # renamed once whole: a photo named as fused is one.
    fd, partial = qc_common.create_own_temporary(
        os.path.dirname(output), "." + os.path.basename(output) + ".", ".part.tif")
    os.close(fd)
    try:
        ran = subprocess.run([enfuse_program(), "--compression=deflate", "-o", partial] + inputs,
                             stdin=subprocess.DEVNULL, capture_output=True)
        if ran.returncode != 0 or not os.path.isfile(partial) or os.path.getsize(partial) == 0:
            detail = ran.stderr.decode("utf-8", "replace").strip().splitlines()
            raise Failure("enfuse failed%s" % (": " + detail[-1] if detail else ""))
        copy_capture_tags(group[len(group) // 2].path, partial, developed)
        os.replace(partial, output)
    except OSError as e:
        raise Failure("couldn't run enfuse: %s" % (e.strerror or e))
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
        for path in inputs:
            if path.startswith(work + os.sep):
                os.unlink(path)


def copy_capture_tags(source, target, developed):
    """The Exif of the bracket's middle frame on the fused photo (its capture time first);
    the developer has turned raw frames already. A failure only costs the tags."""
    exiftool = shutil.which("exiftool")
    if not exiftool:
        return
    args = [exiftool, "-q", "-q", "-overwrite_original", "-TagsFromFile", source, "-exif:all"]
    if developed:
        args.append("-Orientation#=1")
    subprocess.run(args + [target], stdin=subprocess.DEVNULL, capture_output=True)


# --- the run -----------------------------------------------------------------------------------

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


def run(args):
    progress = qc_common.Progress(args.progress)
    folder = args.raw_folder
    if not os.path.isdir(folder):
        raise Failure("Couldn't read %s: it isn't a folder on this machine" % folder)
    record = routing_record(folder)
    categories = args.categories or (here_categories(record) if record else list(CATEGORIES))
    photos = photos_to_edit(folder, categories, record)
    if not categories:
        say("brackets", "nothing to do: no category of this shoot is edited here")
        return 0
    if not photos:
        say("brackets", "nothing to do yet: no %s photos in %s" % (" or ".join(categories), folder))
        return 0
    say("brackets", "scanned: %d photos" % len(photos))
    groups = group_brackets(read_frames(photos))
    brackets = [g for g in groups if len(g) > 1]
    say("brackets", "%d brackets and %d single photos (%s)" % (
        len(brackets), len(groups) - len(brackets), ", ".join(categories)))

    shoot = shoot_folder(folder)
    fused_folder = os.path.join(shoot, FUSED_FOLDER)
    # A run killed part way leaves its temporary files behind; the next one here takes them.
    for written_into in (folder, fused_folder):
        qc_common.remove_own_leftovers(written_into)
    runs = RunRecord(folder)
    earlier = runs.earlier_done() if args.resume else {}
    runs.begin(args.collection, categories)
    fused = singles = 0
    with tempfile.TemporaryDirectory(prefix="palomex-brackets-") as work:
        number_of = 0
        for group in groups:
            if len(group) == 1:
                qc_common.add_to_collection(args.collection, [group[0].path])
                singles += 1
                continue
            number_of += 1
            stem = os.path.splitext(group[0].name)[0]
            counter = "%s (%d of %d)" % (stem, number_of, len(brackets))
            progress.update((number_of - 1) / len(brackets), counter)
            key = bracket_key(group)
            output = os.path.join(fused_folder, stem + "_fused.tif")
            # Kept relative to the shoot, which another machine finds under another root.
            kept = os.path.relpath(output, shoot)
            if earlier.get(key) == kept and os.path.isfile(output):
                say("brackets", "%s: fused by an earlier run" % counter)
            else:
                try:
                    os.makedirs(fused_folder, exist_ok=True)
                    fuse(group, output, work)
                except (Failure, OSError) as e:
                    say("brackets", "%s: couldn't fuse %d frames: %s" % (counter, len(group), e))
                    runs.entry["failed"].append(key)
                    runs.save()
                    continue
                say("brackets", "%s: fused %d frames into %s" % (counter, len(group),
                                                                 os.path.basename(output)))
            qc_common.add_to_collection(args.collection, [output])
            runs.entry["done"][key] = kept
            runs.save()
            fused += 1

    runs.entry["finished"] = qc_common.now_stamp()
    runs.save()
    failed = len(runs.entry["failed"])
    progress.update(1, "fused %d of %d brackets" % (fused, len(brackets)))
    print(json.dumps({"collection": args.collection, "fused": fused, "singles": singles}),
          flush=True)
    if failed:
        say("brackets", "%d of %d brackets couldn't be fused" % (failed, len(brackets)))
        return 1
    return 0


if __name__ == "__main__":
    qc_common.run_main(main, "[brackets] stopped before the end; a run with --resume goes on from here")
