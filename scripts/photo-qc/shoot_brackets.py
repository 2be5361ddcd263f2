"""The photos of a shoot folder to edit, as its routing record sorts them, read as frames and
grouped into brackets in capture order."""

import datetime
import json
import math
import os
import subprocess

import frame_file
import qc_common
from qc_common import Failure, say

TAKEN = qc_common.RAW_EXTENSIONS | qc_common.JPEG_EXTENSIONS | qc_common.TIFF_EXTENSIONS
CATEGORIES = ("aerial", "interior", "exterior")
ROUTING_RECORD = ".palomex-routes.json"
# As large as the program reads it.
ROUTING_RECORD_CAP = 16 << 20
FUSED_FOLDER = "Fused"
BRACKET_GAP_SECONDS = 7.0
MIN_STEP_EV = 0.3
EXIF_TAGS = ("DateTimeOriginal", "SubSecTimeOriginal", "BracketMode", "AEBBracketValue",
             "ExposureTime", "FNumber", "ISO", "ExposureCompensation", "ImageSize", "BitsPerSample")


# --- what to edit ------------------------------------------------------------------------------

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
    def __init__(self, path, tags, seen=None):
        self.path = path
        self.name = os.path.basename(path)
        self.time = capture_seconds(tags)
        self.bracket_mode = number(tags.get("BracketMode"))
        self.offset = number(tags.get("AEBBracketValue"))
        self.exposure = exposure_value(tags)
        self.size = image_size(tags)
        self.pixels = self.size[0] * self.size[1] if self.size else None
        self.sample_bytes = 2 if qc_common.extension(path) in qc_common.RAW_EXTENSIONS or any(
            b > 8 for b in numbers(tags.get("BitsPerSample"))) else 1
        # The file's identity when its tags were read (frame_file.identity).
        self.seen = seen

    def problem(self):
        """Why the frame can't be fused, before anything is done with it; None when it can."""
        if self.pixels and self.pixels > qc_common.MAX_PHOTO_PIXELS:
            return "%s declares %d x %d pixels, more than a photo holds" % ((self.name,) + self.size)
        return None

    def pinned(self):
        """A descriptor of the frame as first read (frame_file.open_frame); Failure saying
        why when it can't be had."""
        try:
            return frame_file.open_frame(self.path, self.seen)[0]
        except OSError as e:
            raise Failure("couldn't read %s: %s" % (self.name, e.strerror or e))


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


def numbers(value):
    if isinstance(value, str):
        return [n for n in (number(part) for part in value.replace("x", " ").split()) if n]
    found = number(value)
    return [found] if found else []


def image_size(tags):
    size = numbers(tags.get("ImageSize"))
    return (int(size[0]), int(size[1])) if len(size) == 2 else None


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


# Photos ExifTool is given at once, each open meanwhile.
EXIFTOOL_BATCH = 200


def read_frames(paths, exiftool, meanwhile=lambda: None):
    """The photos' frames: a JPEG's size and tags read by Pillow, the other photos' tags and a
    JPEG's maker notes by the run's ExifTool, each photo opened as the regular file it is
    (a photo that has become a link or a FIFO, or isn't there, is left out with a line);
    `meanwhile` is called while ExifTool reads."""
    read, seen, asked, unread = {}, {}, [], set()
    for path in paths:
        if qc_common.extension(path) not in qc_common.JPEG_EXTENSIONS:
            asked.append(path)
            continue
        try:
            fd, seen[path] = frame_file.open_frame(path)
        except OSError as e:
            say("brackets", "%s: left out: %s" % (os.path.basename(path), e.strerror or e))
            continue
        try:
            header = frame_file.read_jpeg(fd)
        except qc_common.Unreadable as e:
            say("brackets", "couldn't read %s as a photo (%s); it goes on as a single photo" % (
                os.path.basename(path), e))
            unread.add(path)
            continue
        finally:
            os.close(fd)
        read[path] = header.tags
        if header.asks_exiftool:
            asked.append(path)
    for start in range(0, len(asked), EXIFTOOL_BATCH):
        for path, tags in read_with_exiftool(asked[start:start + EXIFTOOL_BATCH], seen, exiftool,
                                             meanwhile if start == 0 else lambda: None).items():
            # The size Pillow read is the one the decoder sees.
            read[path] = dict(tags, **{k: v for k, v in read.get(path, {}).items()
                                       if k in ("ImageSize", "BitsPerSample")})
    frames = []
    for path in paths:
        if path in seen:
            frame = Frame(path, read.get(path, {}), seen[path])
            frames.append(frame)
            if frame.time is None and path not in unread:
                say("brackets", "%s holds no capture time that can be read; it goes on as a "
                    "single photo" % frame.name)
    return frames


def read_with_exiftool(paths, seen, exiftool, meanwhile):
    """{path: tags} of the photos as the run's ExifTool reads them, given each photo open (its
    identity put in `seen`, or checked against what is there); those that can't be opened are
    left out with a line."""
    opened = {}
    try:
        for path in paths:
            try:
                fd, seen[path] = frame_file.open_frame(path, seen.get(path))
            except OSError as e:
                say("brackets", "%s: left out: %s" % (os.path.basename(path), e.strerror or e))
                seen.pop(path, None)
                continue
            opened[frame_file.opened_path(fd)] = (path, fd)
        if not opened:
            return {}
        args = ["-j", "-n"] + ["-" + t for t in EXIF_TAGS] + list(opened)
        reading = exiftool.begin(args)
        meanwhile()
        out = exiftool.result(reading)
        if out is None:
            # Not to be had from the run's ExifTool (none running).
            program = qc_common.tool("exiftool")
            out = subprocess.run([program, "-q", "-q"] + args, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    finally:
        for _, fd in opened.values():
            os.close(fd)
    try:
        entries = json.loads(out.decode("utf-8", "replace") or "[]")
    except ValueError:
        raise Failure("exiftool couldn't read the capture times of the photos")
    if not isinstance(entries, list):
        raise Failure("exiftool couldn't read the capture times of the photos")
    return {opened[e["SourceFile"]][0]: e for e in entries
            if isinstance(e, dict) and isinstance(e.get("SourceFile"), str) and e["SourceFile"] in opened}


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


def shoot_folder(raw_folder):
    raw_folder = os.path.abspath(raw_folder)
    if os.path.basename(raw_folder).lower() == "raw":
        return os.path.dirname(raw_folder)
    return raw_folder
