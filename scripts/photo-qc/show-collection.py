#!/usr/bin/env python3
"""Shows one Lightroom collection through the Levelora plug-in.

Usage: show-collection.py NAME

Leaves a request in the plug-in's request box (see lrplugin/Core.lua) and waits for the
answer. Exits 0 once Lightroom shows the collection. Otherwise exits 1 with the reason on
standard error, or with nothing there when Lightroom did not answer in time. When the plug-in
has not kept its heartbeat fresh (Lightroom isn't running it here), it says so and exits 1 at
once, leaving no request.
"""

import os
import sys
import time

WAIT_SECONDS = 20
POLL_SECONDS = 0.25
# The plug-in rewrites its heartbeat while Lightroom runs it; one older than this is a plug-in
# that is not running, as the program judges it.
HEARTBEAT_FRESH_SECONDS = 180
NOT_RUNNING = "Showing a collection needs Lightroom Classic with the Levelora plug-in running"


def plugin_folder():
    return os.path.join(os.path.expanduser("~"), "Library", "Application Support", "Adobe",
                        "Lightroom", "Levelora")


def plugin_alive(folder):
    """Its heartbeat file, else its log, was modified less than HEARTBEAT_FRESH_SECONDS ago
    (a time in the future does not count)."""
    now = time.time()
    for name in ("lr_heartbeat.txt", "lr_plugin.log"):
        try:
            age = now - os.stat(os.path.join(folder, name)).st_mtime
        except OSError:
            continue
        if 0 <= age and int(age) < HEARTBEAT_FRESH_SECONDS:
            return True
    return False


def leave_request(requests, name, command, argument):
    os.makedirs(requests, exist_ok=True)
    partial = os.path.join(requests, name + ".part")
    with open(partial, "w", encoding="utf-8") as f:
        f.write(command + "\n" + argument + "\n")
    # The plug-in only takes ".req" files, so it never reads a request half written.
    final = os.path.join(requests, name + ".req")
    os.replace(partial, final)
    return final


def wait_for_reply(path):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            time.sleep(POLL_SECONDS)
            continue
        os.remove(path)
        return text
    return None


def main(argv):
    if len(argv) != 2 or not argv[1].strip():
        print("Give the name of one collection", file=sys.stderr)
        return 1
    collection = argv[1]
    if "\n" in collection or "\r" in collection:
        print("A collection name can't hold a line break", file=sys.stderr)
        return 1

    folder = plugin_folder()
    if not plugin_alive(folder):
        print(NOT_RUNNING, file=sys.stderr)
        return 1
    name = "%d-%d" % (time.time_ns(), os.getpid())
    request = leave_request(os.path.join(folder, "requests"), name, "show-collection", collection)
    reply = wait_for_reply(os.path.join(folder, "replies", name + ".reply"))
    if reply is None:
        # Lightroom never took it: leave nothing behind for a later start to act on.
        try:
            os.remove(request)
        except FileNotFoundError:
            pass
        return 1

    lines = reply.splitlines()
    if lines and lines[0] == "ok":
        return 0
    reason = lines[1] if len(lines) > 1 else ""
    if reason:
        print(reason, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
