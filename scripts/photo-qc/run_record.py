"""The record of a shoot's bracket runs, kept beside its photos: what each run fused, so that a
run resumed fuses none of it again."""

import json
import os
import socket

import qc_common
from qc_common import Failure, say

RUN_RECORD = ".palomex-run.json"
# As large as the program reads it.
RUN_RECORD_CAP = 4 << 20
KEPT_RUNS = 20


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
