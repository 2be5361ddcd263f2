"""A bracket fused by enfuse into one photo: its frames checked, raw frames developed, moved
frames aligned, and the middle frame's Exif copied onto the photo put in place."""

import contextlib
import os
import shutil
import subprocess
import tempfile

import alignment
import frame_file
import qc_common
from qc_common import Failure

# Deflating a 100-megapixel photo takes a few seconds; a tiffcp far beyond that is stuck.
DEFLATE_SECONDS = 600


def enfuse_program():
    named = os.environ.get("PALOMEX_ENFUSE", "")
    if named:
        return named
    return qc_common.tool("enfuse")


def fuse_job(job, workers):
    qc_common.folder_leading_inside(os.path.dirname(job.output), job.shoot, made=True)
    return fuse(job.group, job.output, job.work, workers)


def fuse(group, output, work, workers):
    """Fuses the frames into the photo at `output`; returns lines for the run's log about how
    the frames were aligned."""
    work = tempfile.mkdtemp(prefix="bracket-", dir=work)
    try:
        return fuse_in(group, output, work, workers)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fuse_in(group, output, work, workers):
    # Written under a fresh name of its own (never one someone else may have put a link at),
    # renamed once whole: a photo named as fused is one.
    fd, partial = qc_common.create_own_temporary(
        os.path.dirname(output), "." + os.path.basename(output) + ".", ".part.tif")
    pinned = []
    try:
        with os.fdopen(fd, "wb") as out:
            for frame in group:
                problem = frame.problem()
                if problem:
                    raise Failure(problem)
            # Each frame open from here on as the file first read: what its name leads to
            # meanwhile is never read.
            for frame in group:
                pinned.append(frame.pinned())
            # Named as the photo, in the bracket's own folder: which bracket enfuse is on
            # shows. A line break would end the name in ExifTool's commands.
            enfused = os.path.join(work, os.path.basename(output).replace("\n", " ").replace("\r", " "))
            with workers.memory:
                notes, developed = enfuse_bracket(group, pinned, enfused, work, workers)
            # Deflated once enfuse has given its memory and its cores back, so that the next
            # bracket is fused meanwhile.
            deflated = os.path.join(work, "deflated-" + os.path.basename(enfused))
            deflate(workers, enfused, deflated)
            middle = len(group) // 2
            copy_capture_tags(workers.exiftool, frame_file.opened_path(pinned[middle]), deflated,
                              developed)
            with open(deflated, "rb") as fused:
                shutil.copyfileobj(fused, out, 1 << 20)
        os.replace(partial, output)
    except OSError as e:
        raise Failure("couldn't write %s: %s" % (os.path.basename(output), e.strerror or e))
    finally:
        for opened in pinned:
            os.close(opened)
        if os.path.exists(partial):
            os.unlink(partial)
    return notes


def enfuse_bracket(group, pinned, enfused, work, workers):
    """enfuse's photo of the bracket at `enfused` from its frames open as `pinned`, developed
    and aligned first when they need it; (lines for the run's log, whether raw frames were
    developed)."""
    inputs = []
    developed = False
    for frame, fd in zip(group, pinned):
        if qc_common.extension(frame.path) in qc_common.RAW_EXTENSIONS:
            tiff = os.path.join(work, "developed-%d.tif" % len(inputs))
            qc_common.develop_raw(frame.path, tiff, run=workers.children.run, opened=fd,
                                  pixels=frame.pixels)
            inputs.append(tiff)
            developed = True
        else:
            inputs.append(frame_file.opened_path(fd))
    one_size(group, inputs)
    notes = []
    share = workers.threads.take()
    try:
        # Most brackets are shot from a tripod: enfuse starts on the frames as they are while
        # they are checked, and is stopped only for frames that are to be warped.
        running = start_enfuse(workers, inputs, enfused, share)
        try:
            warps = None
            try:
                if not alignment.registered_at_a_glance(group, inputs):
                    warps = alignment.bracket_warps(group, inputs)
                if warps is not None:
                    workers.children.end(running)
                    running = None
                    inputs, size = alignment.aligned_frames(group, inputs, warps, work)
                    notes.append("aligned the frames and cropped to %d x %d, what all of them "
                                 "cover" % size)
            except alignment.NotAligned as e:
                notes.append("couldn't align the frames (%s); fused them as shot" % e)
            if running is None:
                running = start_enfuse(workers, inputs, enfused, share)
            ran = workers.children.finish(running)
        except BaseException:
            if running is not None:
                workers.children.end(running)
            raise
    finally:
        workers.threads.give(share)
    if ran.returncode != 0 or not os.path.isfile(enfused) or os.path.getsize(enfused) == 0:
        detail = ran.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Failure("enfuse failed%s" % (": " + detail[-1] if detail else ""))
    return notes, developed


def one_size(group, inputs):
    """Failure unless the frames enfuse is given are all of one size as stored (enfuse would
    fuse a smaller or turned one into a corner of the photo): a JPEG's or a TIFF's as read, a
    raw file's as developed."""
    sizes = []
    for frame, path in zip(group, inputs):
        if qc_common.extension(frame.path) in qc_common.RAW_EXTENSIONS:
            try:
                sizes.append(frame_file.stored_size(path))
            except OSError as e:
                raise Failure("dcraw_emu developed %s into no TIFF that can be read (%s)" % (
                    frame.name, e))
        elif frame.size is None:
            raise Failure("the size of %s can't be read" % frame.name)
        else:
            sizes.append(frame.size)
    if len(set(sizes)) > 1:
        raise Failure("the frames are not all of one size (%s)" % ", ".join(
            "%s %d x %d" % (frame.name, w, h) for frame, (w, h) in zip(group, sizes)))


def start_enfuse(workers, inputs, enfused, share):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(enfused)
    try:
        return workers.start_enfuse(inputs, enfused, share)
    except OSError as e:
        raise Failure("couldn't run enfuse: %s" % (e.strerror or e))


def tiffcp_program():
    return qc_common.tool("tiffcp")


def deflate(workers, enfused, deflated):
    """enfuse's photo copied deflated by libtiff's own tool, every tag and every pixel kept, the
    deflate marked with the number Adobe gave it, which readers know best."""
    try:
        ran = workers.children.run([tiffcp_program(), "-c", "zip", enfused, deflated],
                                   timeout=DEFLATE_SECONDS)
    except OSError as e:
        raise Failure("couldn't run tiffcp: %s" % (e.strerror or e))
    except subprocess.TimeoutExpired:
        raise Failure("tiffcp took more than %d s to deflate the fused photo" % DEFLATE_SECONDS)
    if ran.returncode != 0 or not os.path.isfile(deflated):
        detail = ran.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Failure("tiffcp couldn't deflate the fused photo%s" % (": " + detail[-1] if detail else ""))


def copy_capture_tags(exiftool, source, target, developed):
    """The Exif of the bracket's middle frame (open as `source`) on the fused photo, its values
    as stored (-n: not through their printed form); the developer has turned raw frames
    already."""
    args = ["-n", "-overwrite_original", "-TagsFromFile", source, "-exif:all"]
    if developed:
        args.append("-Orientation=1")
    exiftool.execute(args + [target])


def warm_up_tags(work):
    """Commands that write and copy tags as the brackets' do, into small files ExifTool makes
    itself (its writing takes a while to load)."""
    made, copied = os.path.join(work, "warm-up.exif"), os.path.join(work, "warm-up-copy.exif")
    return [["-n", "-Artist=warm-up", "-o", made],
            ["-n", "-TagsFromFile", made, "-exif:all", "-o", copied]]


# --- a shoot on every core ---------------------------------------------------------------------
