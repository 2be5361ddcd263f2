#!/usr/bin/env python3
"""Reaches attached iPhones for Palomex. One command per run, one JSON reply on stdout:

    detect                              -> [{"udid": ..., "name": ...}, ...]
    list-videos UDID --days N           -> [{"fileName", "remotePath", "timestamp", "size"}, ...]
    pull UDID REMOTE_PATH DESTINATION   -> {"success": true} or {"success": false, "error": ...}

pull creates DESTINATION as a new file; one that is there already, a link too, fails the pull.

Phones are reached through libimobiledevice's C library (loaded with ctypes, so any Python 3
works). With no phone, no library, or a phone that refuses us, the lists are empty: the
volume watcher asks every few seconds and must not see a failure for an ordinary state.

PALOMEX_IPHONE_STAND_IN names a folder that stands in for the attached phones (tests): each
subfolder is one phone named by its UDID, with its device name in a file "name" beside its
"DCIM" folder; a file's modification time stands for its capture time.
"""

import ctypes
import ctypes.util
import datetime
import json
import os
import shutil
import sys
import time

STAND_IN_VARIABLE = "PALOMEX_IPHONE_STAND_IN"
VIDEO_EXTENSIONS = (".mov", ".mp4", ".m4v")
READ_CHUNK = 1 << 20


class Refused(Exception):
    """A request the helper will not carry out, or a phone that went away."""


def valid_udid(udid):
    return bool(udid) and all(c in "0123456789abcdefABCDEF-" for c in udid)


def valid_remote_path(path):
    return path.startswith("/DCIM/") and ".." not in path


def timestamp_text(seconds):
    moment = datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)
    return moment.isoformat(timespec="milliseconds")


def is_video(name):
    return not name.startswith(".") and name.lower().endswith(VIDEO_EXTENSIONS)


def create_new(destination):
    """Opens the destination as a new file of our own. The application names it in a folder that
    others share, so whatever is found there already (a link someone planted, or anybody's
    file) is refused, never followed or overwritten."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    return os.fdopen(os.open(destination, flags, 0o666), "wb")


def copy_stream(read_chunk, destination):
    """Writes the chunks to a new destination; a copy that fails part way is removed again."""
    with create_new(destination) as out:
        try:
            while True:
                chunk = read_chunk()
                if not chunk:
                    break
                out.write(chunk)
            out.flush()
            os.fsync(out.fileno())
        except BaseException:
            out.close()
            os.remove(destination)
            raise


class StandInPhones:
    """Phones as folders."""

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def _phone(self, udid):
        folder = os.path.join(self.root, udid)
        if not valid_udid(udid) or not os.path.isdir(os.path.join(folder, "DCIM")):
            raise Refused("no such iPhone")
        return folder

    def detect(self):
        phones = []
        for udid in sorted(os.listdir(self.root)):
            folder = os.path.join(self.root, udid)
            if not valid_udid(udid) or not os.path.isdir(os.path.join(folder, "DCIM")):
                continue
            try:
                with open(os.path.join(folder, "name"), encoding="utf-8") as f:
                    name = f.readline().strip() or "iPhone"
            except OSError:
                name = "iPhone"
            phones.append({"udid": udid, "name": name})
        return phones

    def videos(self, udid):
        folder = self._phone(udid)
        for base, dirs, files in os.walk(os.path.join(folder, "DCIM")):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if not is_video(name):
                    continue
                path = os.path.join(base, name)
                info = os.stat(path, follow_symlinks=False)
                remote = "/" + os.path.relpath(path, folder).replace(os.sep, "/")
                yield name, remote, info.st_mtime, info.st_size

    def pull(self, udid, remote, destination):
        folder = self._phone(udid)
        source = os.path.realpath(os.path.join(folder, remote.lstrip("/")))
        if os.path.commonpath([source, folder]) != folder or not os.path.isfile(source):
            raise Refused("no such file on the iPhone")
        with open(source, "rb") as src:
            copy_stream(lambda: src.read(READ_CHUNK), destination)


class LibraryPhones:
    """Phones through libimobiledevice."""

    AFC_FOPEN_RDONLY = 1

    def __init__(self):
        name = ctypes.util.find_library("imobiledevice-1.0") or "libimobiledevice-1.0.so.6"
        lib = ctypes.CDLL(name)
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        self.libc = libc
        self.libc.free.argtypes = [ctypes.c_void_p]
        vp, cp, pp = ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER
        strings = pp(ctypes.c_char_p)
        for fn, args in {
            "idevice_get_device_list": [pp(strings), pp(ctypes.c_int)],
            "idevice_device_list_free": [strings],
            "idevice_new": [pp(vp), cp],
            "idevice_free": [vp],
            "lockdownd_client_new": [vp, pp(vp), cp],
            "lockdownd_get_device_name": [vp, pp(ctypes.c_void_p)],
            "lockdownd_client_free": [vp],
            "afc_client_start_service": [vp, pp(vp), cp],
            "afc_client_free": [vp],
            "afc_read_directory": [vp, cp, pp(strings)],
            "afc_get_file_info": [vp, cp, pp(strings)],
            "afc_dictionary_free": [strings],
            "afc_file_open": [vp, cp, ctypes.c_int, pp(ctypes.c_uint64)],
            "afc_file_read": [vp, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint32, pp(ctypes.c_uint32)],
            "afc_file_close": [vp, ctypes.c_uint64],
        }.items():
            getattr(lib, fn).argtypes = args
            getattr(lib, fn).restype = ctypes.c_int
        self.lib = lib

    @staticmethod
    def _strings(array):
        out = []
        i = 0
        while array and array[i] is not None:
            out.append(array[i].decode("utf-8", "replace"))
            i += 1
        return out

    def _device(self, udid):
        device = ctypes.c_void_p()
        if self.lib.idevice_new(ctypes.byref(device), udid.encode()) != 0 or not device:
            raise Refused("iPhone not connected")
        return device

    def detect(self):
        listing = ctypes.POINTER(ctypes.c_char_p)()
        count = ctypes.c_int(0)
        if self.lib.idevice_get_device_list(ctypes.byref(listing), ctypes.byref(count)) != 0:
            return []
        try:
            udids = self._strings(listing)[: count.value]
        finally:
            self.lib.idevice_device_list_free(listing)
        phones = []
        for udid in dict.fromkeys(udids):
            if valid_udid(udid):
                phones.append({"udid": udid, "name": self._name(udid)})
        return phones

    def _name(self, udid):
        try:
            device = self._device(udid)
        except Refused:
            return "iPhone"
        client = ctypes.c_void_p()
        try:
            if self.lib.lockdownd_client_new(device, ctypes.byref(client), b"palomex") != 0:
                return "iPhone"
            raw = ctypes.c_void_p()
            if self.lib.lockdownd_get_device_name(client, ctypes.byref(raw)) != 0 or not raw:
                return "iPhone"
            name = ctypes.string_at(raw).decode("utf-8", "replace")
            self.libc.free(raw)
            return name or "iPhone"
        finally:
            if client:
                self.lib.lockdownd_client_free(client)
            self.lib.idevice_free(device)

    def _with_afc(self, udid, work):
        device = self._device(udid)
        afc = ctypes.c_void_p()
        try:
            if self.lib.afc_client_start_service(device, ctypes.byref(afc), b"palomex") != 0:
                raise Refused("iPhone is locked or not trusted")
            return work(afc)
        finally:
            if afc:
                self.lib.afc_client_free(afc)
            self.lib.idevice_free(device)

    def _listing(self, afc, fn, path):
        out = ctypes.POINTER(ctypes.c_char_p)()
        if fn(afc, path.encode(), ctypes.byref(out)) != 0:
            return None
        try:
            return self._strings(out)
        finally:
            self.lib.afc_dictionary_free(out)

    def _walk(self, afc, folder, found):
        for name in sorted(self._listing(afc, self.lib.afc_read_directory, folder) or []):
            if name in (".", "..") or name.startswith("."):
                continue
            path = folder.rstrip("/") + "/" + name
            pairs = self._listing(afc, self.lib.afc_get_file_info, path) or []
            info = dict(zip(pairs[0::2], pairs[1::2]))
            if info.get("st_ifmt") == "S_IFDIR":
                self._walk(afc, path, found)
            elif info.get("st_ifmt") == "S_IFREG" and is_video(name):
                nanos = int(info.get("st_birthtime") or info.get("st_mtime") or 0)
                found.append((name, path, nanos / 1e9, int(info.get("st_size") or 0)))

    def videos(self, udid):
        found = []
        self._with_afc(udid, lambda afc: self._walk(afc, "/DCIM", found))
        return found

    def pull(self, udid, remote, destination):
        def work(afc):
            handle = ctypes.c_uint64(0)
            if self.lib.afc_file_open(afc, remote.encode(), self.AFC_FOPEN_RDONLY, ctypes.byref(handle)) != 0:
                raise Refused("iPhone file no longer exists")
            buffer = ctypes.create_string_buffer(READ_CHUNK)

            def read_chunk():
                got = ctypes.c_uint32(0)
                if self.lib.afc_file_read(afc, handle.value, buffer, READ_CHUNK, ctypes.byref(got)) != 0:
                    raise Refused("iPhone was disconnected during the transfer")
                return buffer.raw[: got.value]

            try:
                copy_stream(read_chunk, destination)
            finally:
                self.lib.afc_file_close(afc, handle.value)

        self._with_afc(udid, work)


def phones():
    stand_in = os.environ.get(STAND_IN_VARIABLE)
    if stand_in:
        return StandInPhones(stand_in)
    return LibraryPhones()


def detect():
    try:
        return phones().detect()
    except (OSError, AttributeError, Refused):
        return []


def list_videos(udid, days):
    if not valid_udid(udid):
        return []
    oldest = time.time() - days * 86400
    try:
        found = list(phones().videos(udid))
    except (OSError, AttributeError, Refused):
        return []
    return [
        {"fileName": name, "remotePath": remote, "timestamp": timestamp_text(when), "size": size}
        for name, remote, when, size in found
        if when >= oldest and valid_remote_path(remote)
    ]


def pull(udid, remote, destination):
    if not valid_udid(udid) or not valid_remote_path(remote):
        return {"success": False, "error": "refused path or device"}
    try:
        phones().pull(udid, remote, destination)
        return {"success": True}
    except (OSError, AttributeError, Refused) as error:
        return {"success": False, "error": str(error)}


def main(argv):
    if argv[:1] == ["detect"] and len(argv) == 1:
        reply = detect()
    elif argv[:1] == ["list-videos"] and len(argv) == 4 and argv[2] == "--days" and argv[3].isdigit():
        reply = list_videos(argv[1], int(argv[3]))
    elif argv[:1] == ["pull"] and len(argv) == 4:
        reply = pull(argv[1], argv[2], argv[3])
    else:
        print("usage: iphone-helper.py detect | list-videos UDID --days N | pull UDID PATH DEST", file=sys.stderr)
        return 2
    json.dump(reply, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
