"""What the photo QC scripts share: whole-file writes, reading files of the shared shoot
folders, the progress file, photo ratings, JPEG metadata and reading any photo the scripts take
(raw files through LibRaw's dcraw_emu)."""

import contextlib
import datetime
import errno
import hashlib
import io
import itertools
import json
import mmap
import os
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

RAW_EXTENSIONS = frozenset(
    (".cr2", ".cr3", ".dng", ".arw", ".nef", ".raf", ".orf", ".rw2", ".pef", ".srw"))
JPEG_EXTENSIONS = frozenset((".jpg", ".jpeg"))
TIFF_EXTENSIONS = frozenset((".tif", ".tiff"))

XMP_NAMESPACE = "http://ns.adobe.com/xap/1.0/"


class Failure(Exception):
    """A step that cannot go on; its text is one sentence for the user."""


class Stopped(BaseException):
    """The process was asked to stop (SIGTERM); work in progress is left for a resume."""


def say(tag, text, stream=None):
    print("[%s] %s" % (tag, text), file=stream or sys.stdout, flush=True)


def stop_on_sigterm():
    def stop(signum, frame):
        raise Stopped()
    signal.signal(signal.SIGTERM, stop)


def run_main(main, stopped_line, stream=None):
    """Runs a script's main with its arguments and exits with its status; a script stopped by
    SIGTERM says so in its own line and exits 143."""
    stop_on_sigterm()
    try:
        status = main(sys.argv[1:])
    except Stopped:
        print(stopped_line, file=stream or sys.stdout, flush=True)
        status = 143
    sys.exit(status)


def extension(path):
    """The lower-cased extension of the final name; none when its only dot comes first."""
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[dot:].lower() if dot > 0 else ""


def now_stamp():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


# --- whole files -------------------------------------------------------------------------------

# Temporary files of ours in folders other machines share carry this machine's name and the
# writing process, "<name>.<host>-<pid>-<n><suffix>" as the program names its own, so that a
# later run can remove the leftovers of one that was killed, and only those.
_OWN_TEMPORARY = re.compile(r"^.+\.([A-Za-z0-9_]+)-([1-9][0-9]*)-[0-9]+(\.tmp|\.part\.tif)$")
_temporaries = itertools.count()


def host_tag():
    """This machine's name as it stands in those names: ASCII letters, digits and "_" (any
    other character becomes "_"), at most 64 characters, "host" when it has none."""
    tag = "".join(c if c.isascii() and c.isalnum() else "_" for c in socket.gethostname())[:64]
    return tag or "host"


def create_own_temporary(folder, prefix, suffix):
    """A new empty file of ours in the folder, (descriptor, path): a fresh name created with
    O_EXCL and O_NOFOLLOW, so nothing already there under that name (a link someone else
    planted) is ever written through. Its mode is 0o666 before the umask, as for any new file.
    The suffix is ".tmp" or ".part.tif"."""
    while True:
        tag = "%s-%d-%d" % (host_tag(), os.getpid(), next(_temporaries))
        path = os.path.join(folder, "%s%s%s" % (prefix, tag, suffix))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o666)
        except FileExistsError:
            continue
        return fd, path


def _look_at_process(pid):
    """The kernel's account of a process: its state letter and the wall-clock second it
    started; None when that can't be read."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        with open("/proc/stat", "rb") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith(b"btime "))
        # After the command name, the state is the third field and the start time the 22nd.
        return fields[0].decode("ascii", "replace"), boot + int(fields[19]) // os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError, StopIteration):
        return None


def _writer_may_run(pid, written):
    """A process of that id runs and already ran when the file was last written; one that
    has ended but is not yet reaped does not run."""
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    look = _look_at_process(pid)
    if look is None:
        return True
    state, started = look
    return state != "Z" and started <= written + 1


def remove_own_leftovers(folder):
    """Removes from the folder (not below it) the temporary files of ours written on this
    machine by a process that is gone. Another machine's, links, and those of a process that
    still runs stay."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        match = _OWN_TEMPORARY.match(name)
        if not match or match.group(1) != host_tag():
            continue
        path = os.path.join(folder, name)
        with contextlib.suppress(OSError):
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and not _writer_may_run(int(match.group(2)), st.st_mtime):
                os.unlink(path)


def write_file_atomically(path, data):
    """Readers see the old file or the new one, never a part: a sibling temporary file, then a
    rename over the target. A file rewritten keeps its permissions."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = create_own_temporary(folder, "." + os.path.basename(path) + ".", ".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            try:
                target = os.stat(path, follow_symlinks=False)
            except FileNotFoundError:
                target = None
            if target is not None and stat.S_ISREG(target.st_mode):
                os.fchmod(f.fileno(), stat.S_IMODE(target.st_mode) & 0o777)
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def strict_json(text):
    """JSON that gives no key twice in one object."""
    def no_duplicates(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise ValueError("the key %s is given twice" % json.dumps(key))
            seen[key] = value
        return seen
    return json.loads(text, object_pairs_hook=no_duplicates)


class Progress:
    """The run's progress file, "<fraction> <message>", rewritten whole on every change. A
    progress file that cannot be written never stops the work."""

    def __init__(self, path):
        self.path = path

    def update(self, fraction, message):
        if not self.path:
            return
        fraction = min(1.0, max(0.0, fraction))
        with contextlib.suppress(OSError):
            folder = os.path.dirname(os.path.abspath(self.path))
            os.makedirs(folder, exist_ok=True)
            write_file_atomically(self.path, "%.3f %s\n" % (fraction, message))


# --- files of the shared folders ---------------------------------------------------------------
# The shoot folders are shared with the whole team through Dropbox: anything in them may have
# been put there by someone else, so nothing there is read through a link, waited on (a FIFO)
# or read without a limit.

PHOTO_CAP = 2 << 30
SIDECAR_CAP = 16 << 20


class Unreadable(OSError):
    """A file of a shared folder that is there but is not taken; its text says why."""


def open_shared(path):
    """A descriptor for reading a regular file of a shared folder; a link at its name, a FIFO
    or a device raises Unreadable at once, a missing file FileNotFoundError."""
    try:
        # Not blocking: a FIFO opens at once, and is then refused as no regular file.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Unreadable("it is a link") from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Unreadable("it isn't a regular file")
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_shared_bytes(path, cap):
    """The bytes of a regular file of a shared folder (open_shared); one larger than cap bytes
    raises Unreadable."""
    fd = open_shared(path)
    try:
        if os.fstat(fd).st_size > cap:
            raise Unreadable("it is larger than %d bytes" % cap)
        chunks, got = [], 0
        while got <= cap:
            # One byte past the cap shows a file that grew since it was looked at.
            chunk = os.read(fd, min(cap + 1 - got, 16 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            got += len(chunk)
        if got > cap:
            raise Unreadable("it is larger than %d bytes" % cap)
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_shared_record(path, cap):
    """The JSON value of a record of a shared folder (strict_json), None when there is none.
    One that is there but can't be taken (a link, no regular file, over cap bytes, not UTF-8,
    not JSON, nested too deep) raises Unreadable saying why: the caller names it in a line and
    goes on as without it."""
    try:
        data = read_shared_bytes(path, cap)
    except FileNotFoundError:
        return None
    except Unreadable:
        raise
    except OSError as e:
        raise Unreadable(e.strerror or str(e)) from None
    try:
        return strict_json(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise Unreadable("it isn't UTF-8 text") from None
    except ValueError as e:
        raise Unreadable("it isn't valid JSON: %s" % e) from None
    except RecursionError:
        raise Unreadable("it is nested too deeply") from None


def is_plain_file(path):
    """A regular file at the path itself, not a link to one."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def shared_sha256(path):
    """The SHA-256 of a regular file of a shared folder, in hexadecimal."""
    with os.fdopen(open_shared(path), "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


# --- where a path leads ------------------------------------------------------------------------
# A folder of a shared shoot may itself be a link someone put there: what is written into it, or
# swept from it, goes where the link leads.

def dropbox_dir():
    """The Dropbox folder, as the program gives it (PALOMEX_DROPBOX_DIR); empty when it gave
    none."""
    return os.environ.get("PALOMEX_DROPBOX_DIR", "")


def leads_inside(path, root):
    """The path, every link on its way followed, lies inside the root (followed too) and is not
    the root itself. What is not made yet is taken as written; a link on the way that leads
    nowhere yet counts as leading out, since it could be made to lead anywhere."""
    if not root:
        return False
    probe = os.sep
    for part in os.path.abspath(path).split(os.sep):
        probe = os.path.join(probe, part)
        if not os.path.lexists(probe):
            break
        if os.path.islink(probe) and not os.path.exists(probe):
            return False
    real = os.path.realpath(path)
    real_root = os.path.realpath(root)
    return real != real_root and os.path.commonpath([real, real_root]) == real_root


def folder_leading_inside(folder, root, made=False):
    """The folder, after checking that it leads inside the root (leads_inside); with `made`, it
    is made first when missing, and checked again once made, since a link could have been put
    on its way meanwhile. Raises Failure naming the folder when it leads out."""
    def check():
        if not leads_inside(folder, root):
            raise Failure("The folder %s leads out of %s, so nothing is written there" % (folder, root))
    check()
    if made:
        os.makedirs(folder, exist_ok=True)
        check()
    return folder


# --- ratings -----------------------------------------------------------------------------------

def _rating_in_xmp(packet):
    try:
        root = ElementTree.fromstring(packet)
    except ElementTree.ParseError:
        return None
    attribute = "{%s}Rating" % XMP_NAMESPACE
    for element in root.iter():
        text = element.get(attribute)
        if text is None and element.tag == attribute:
            text = element.text
        if text is not None:
            try:
                return int(float(text.strip()))
            except ValueError:
                return None
    return None


def _embedded_xmp(path):
    try:
        with os.fdopen(open_shared(path), "rb") as f:
            if os.fstat(f.fileno()).st_size == 0:
                return None
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                start = data.find(b"<x:xmpmeta")
                if start < 0:
                    return None
                end = data.find(b"</x:xmpmeta>", start)
                if end < 0:
                    return None
                return data[start:end + len(b"</x:xmpmeta>")]
    except OSError:
        return None


def photo_rating(path):
    """The photo's star rating: from its .xmp sidecar when that holds one (where editors rate
    files they don't rewrite), else from the XMP packet in the file; 0 when unrated, -1 when
    rejected."""
    stem, _ = os.path.splitext(path)
    for sidecar in (stem + ".xmp", stem + ".XMP", path + ".xmp"):
        try:
            rating = _rating_in_xmp(read_shared_bytes(sidecar, SIDECAR_CAP))
        except OSError:
            continue
        if rating is not None:
            return rating
    packet = _embedded_xmp(path)
    rating = _rating_in_xmp(packet) if packet else None
    return rating if rating is not None else 0


# --- JPEG metadata -----------------------------------------------------------------------------

def _jpeg_segments(data):
    """(marker, whole segment bytes) up to the start of the picture data."""
    return jpeg_header(io.BytesIO(data))


# A camera writes a few dozen segments before the picture; fill bytes and segments looked at
# together stop there, so a header of millions of tiny segments costs no more.
JPEG_HEADER_STEPS = 65536


def jpeg_header(f, kept=lambda marker: True):
    """(marker, whole segment bytes) of the segments of the JPEG open as `f` up to the start of
    its picture data whose marker `kept` takes (the others are skipped, not read), fill bytes
    before a marker passed over. The walk ends early, with what it found, at bytes that are no
    marker and after JPEG_HEADER_STEPS steps."""
    if f.read(2) != b"\xff\xd8":
        return []
    segments = []
    steps = 0
    while steps < JPEG_HEADER_STEPS:
        steps += 1
        if f.read(1) != b"\xff":
            return segments
        marker = f.read(1)
        while marker == b"\xff" and steps < JPEG_HEADER_STEPS:
            steps += 1
            marker = f.read(1)
        if not marker or marker[0] in (0x00, 0xFF, 0xDA, 0xD9):
            return segments
        if 0xD0 <= marker[0] <= 0xD7 or marker[0] == 0x01:
            # Markers that stand alone, without a length.
            continue
        size = f.read(2)
        if len(size) < 2 or struct.unpack(">H", size)[0] < 2:
            return segments
        length = struct.unpack(">H", size)[0]
        if kept(marker[0]):
            body = f.read(length - 2)
            if len(body) < length - 2:
                return segments
            segments.append((marker[0], b"\xff" + marker + size + body))
        else:
            f.seek(length - 2, io.SEEK_CUR)
    return segments


def jpeg_metadata(data):
    """The Exif, XMP, ICC and IPTC segments of a JPEG file's bytes."""
    kept = []
    for marker, segment in jpeg_header(io.BytesIO(data), lambda m: m in (0xE1, 0xE2, 0xED)):
        if marker != 0xE2 or segment[4:16] == b"ICC_PROFILE\0":
            kept.append(segment)
    return kept


def _upright_exif(segment):
    """The Exif segment with its orientation set to "as stored": the pixels written with it
    are already turned the way the photo is seen."""
    if segment[4:10] != b"Exif\0\0":
        return segment
    body = bytearray(segment)
    tiff = 10
    order = {b"II": "<", b"MM": ">"}.get(bytes(body[tiff:tiff + 2]))
    if order is None:
        return segment
    try:
        ifd = tiff + struct.unpack(order + "I", body[tiff + 4:tiff + 8])[0]
        count = struct.unpack(order + "H", body[ifd:ifd + 2])[0]
        for i in range(count):
            entry = ifd + 2 + 12 * i
            tag, kind = struct.unpack(order + "HH", body[entry:entry + 4])
            if tag == 0x0112 and kind == 3:
                body[entry + 8:entry + 10] = struct.pack(order + "H", 1)
    except struct.error:
        return segment
    return bytes(body)


def with_metadata(jpeg, segments):
    """A freshly encoded JPEG carrying the segments of the photo it was made from, right after
    its start marker; the new file's own application segments make way."""
    at = 2
    kept_own = b""
    for marker, segment in _jpeg_segments(jpeg):
        if not 0xE0 <= marker <= 0xEF:
            break
        if marker == 0xE0:
            kept_own += segment
        at += len(segment)
    return b"\xff\xd8" + kept_own + b"".join(_upright_exif(s) for s in segments) + jpeg[at:]


def eight_bit(image):
    """The image with 8 bits a channel (16-bit values rounded to the nearest)."""
    import numpy as np
    if image.dtype == np.uint16:
        return ((image.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)
    return image


def write_jpeg(path, image, quality, metadata_from=None):
    """Writes an 8- or 16-bit BGR image as a JPEG, whole, with the metadata of the JPEG file
    it was made from; returns the bytes written."""
    import cv2
    ok, encoded = cv2.imencode(".jpg", eight_bit(image), [cv2.IMWRITE_JPEG_QUALITY, quality])
    if not ok:
        raise Failure("Couldn't encode %s" % os.path.basename(path))
    data = encoded.tobytes()
    if metadata_from and extension(metadata_from) in JPEG_EXTENSIONS:
        data = with_metadata(data, jpeg_metadata(read_shared_bytes(metadata_from, PHOTO_CAP)))
    write_file_atomically(path, data)
    return data


# --- reading photos ----------------------------------------------------------------------------

def which(name):
    """The program of that name on the PATH, its relative entries ("." or an empty one, which
    name the working folder) skipped; None when there is none."""
    entries = [e for e in os.environ.get("PATH", os.defpath).split(os.pathsep) if os.path.isabs(e)]
    return shutil.which(name, path=os.pathsep.join(entries)) if entries else None


def tool(name):
    found = which(name)
    if not found:
        raise Failure("%s isn't installed on this machine" % name)
    return found


def _unreadable_photo(path, error):
    if isinstance(error, FileNotFoundError):
        return Failure("Couldn't read %s as a photo" % os.path.basename(path))
    return Failure("Couldn't read %s: %s" % (os.path.basename(path), error.strerror or error))


def run_captured(args, pass_fds=(), env=None, timeout=None, limits=None):
    """A tool run to its end with no input, its output and errors kept; one still running after
    `timeout` seconds is killed and raises subprocess.TimeoutExpired. `limits`: the child's
    (limited)."""
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, pass_fds=pass_fds,
                          env=env, timeout=timeout, preexec_fn=limits)


def limited(address_space, file_size):
    """What a child runs before its program to hold it to that address space and largest file
    (never above what this process may have). It calls nothing but setrlimit, so it takes no
    lock another thread of this process may hold as the child is made."""
    wanted = []
    for kind, value in ((resource.RLIMIT_AS, address_space), (resource.RLIMIT_FSIZE, file_size)):
        hard = resource.getrlimit(kind)[1]
        if hard != resource.RLIM_INFINITY:
            value = min(value, hard)
        wanted.append((kind, value))

    def hold():
        for kind, value in wanted:
            resource.setrlimit(kind, (value, value))
    return hold


# More pixels than any camera's photo holds (the largest make about 150 megapixels): a file
# that declares more is not taken for one.
MAX_PHOTO_PIXELS = 180_000_000
# What the developer may take for a raw file of a given size: its own libraries, a thread's
# stack and allocator arenas a core, and about 10 bytes a pixel (250 MB at most for 24
# megapixels, measured), with room; the TIFF it writes, 6 bytes a pixel; and its time, a few
# seconds for a camera's raw file even on a busy machine.
DEVELOP_BASE_BYTES = 256 << 20
DEVELOP_BYTES_PER_CORE = 16 << 20
DEVELOP_BYTES_PER_PIXEL = 24
DEVELOP_TIFF_BYTES_PER_PIXEL = 6
DEVELOP_SECONDS = 60
DEVELOP_SECONDS_PER_MEGAPIXEL = 1.0


def develop_limits(pixels):
    """(address space, largest file, seconds) the developer is given for a raw file that
    declares that many pixels (None: as many as a photo may have)."""
    pixels = min(pixels or MAX_PHOTO_PIXELS, MAX_PHOTO_PIXELS)
    cores = os.cpu_count() or 1
    return (DEVELOP_BASE_BYTES + DEVELOP_BYTES_PER_CORE * cores + DEVELOP_BYTES_PER_PIXEL * pixels,
            (1 << 20) + DEVELOP_TIFF_BYTES_PER_PIXEL * pixels,
            DEVELOP_SECONDS + DEVELOP_SECONDS_PER_MEGAPIXEL * pixels / 1e6)


def develop_raw(raw, tiff, run=run_captured, opened=None, pixels=None):
    """Develops a raw file to a 16-bit TIFF as shot: camera white balance and colour, no
    automatic brightening (so the frames of a bracket keep their exposures apart), turned the
    way it is seen. `run` starts the developer (run_captured's arguments); `opened` is the raw
    file open already, else it is opened here; `pixels`, how many the file declares, sets
    the memory, the file size and the time the developer is given (develop_limits): a file
    made to need more fails."""
    program = tool("dcraw_emu")
    memory, largest, seconds = develop_limits(pixels)
    try:
        fd = open_shared(raw) if opened is None else opened
    except OSError as e:
        raise _unreadable_photo(raw, e)
    # Few allocator arenas: its address space is then about what it uses.
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    try:
        # The developer reads the file opened here, never what the name leads to by then.
        ran = run([program, "-6", "-W", "-w", "-T", "-Z", tiff, "/dev/fd/%d" % fd], pass_fds=(fd,), env=env,
                  timeout=seconds, limits=limited(memory, largest))
    except subprocess.TimeoutExpired:
        raise Failure("dcraw_emu took more than %d s to develop %s" % (seconds, os.path.basename(raw)))
    finally:
        if opened is None:
            os.close(fd)
    if ran.returncode != 0 or not os.path.isfile(tiff):
        detail = ran.stderr.decode("utf-8", "replace").strip().splitlines()
        # Its words name the descriptor it read; the user knows the file.
        said = detail[-1].replace("/dev/fd/%d" % fd, os.path.basename(raw)) if detail else ""
        if ran.returncode < 0:
            said = "it was stopped (signal %d), past the memory or file size a photo of its size " \
                   "needs" % -ran.returncode
        raise Failure("dcraw_emu couldn't develop %s%s" % (os.path.basename(raw),
                                                          ": " + said if said else ""))


def decode_photo(data, flags):
    """A photo's bytes as an image (cv2.imdecode with the flags), None when they are none."""
    import cv2
    import numpy as np
    return cv2.imdecode(np.frombuffer(data, np.uint8), flags) if data else None


def read_photo(path):
    """The photo as a BGR array (8 or 16 bits), turned the way it is seen."""
    import cv2
    if extension(path) in RAW_EXTENSIONS:
        with tempfile.TemporaryDirectory(prefix="palomex-develop-") as work:
            tiff = os.path.join(work, "developed.tif")
            develop_raw(path, tiff)
            image = cv2.imread(tiff, cv2.IMREAD_ANYDEPTH | cv2.IMREAD_COLOR)
    else:
        try:
            data = read_shared_bytes(path, PHOTO_CAP)
        except OSError as e:
            raise _unreadable_photo(path, e)
        image = decode_photo(data, cv2.IMREAD_ANYDEPTH | cv2.IMREAD_COLOR)
    if image is None:
        raise Failure("Couldn't read %s as a photo" % os.path.basename(path))
    return image
