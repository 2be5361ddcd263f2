import { describe, expect, it } from "vitest";
import type { Job } from "../src/native/types";
import { isPythonFailure, packageList, withPlainPaths, withoutLogTags } from "../src/logic/plain";
import { jobOutcome } from "../src/logic/jobs";

const DROPBOX = "/home/ann/Dropbox";

describe("developer text in plain words", () => {
  it.each([
    ["[brackets] 3 brackets and 2 single photos", "3 brackets and 2 single photos"],
    ["[2026-03-01 14:05:09] [run-qc] photos: 20", "photos: 20"],
    ["no tag at all", "no tag at all"],
    ["a [bracket] inside stays", "a [bracket] inside stays"],
  ])("log tags: %s", (line, plain) => expect(withoutLogTags(line)).toBe(plain));

  it.each<[string, boolean]>([
    ["ValueError: could not convert string to float: 'x'", true],
    ["cv2.error: OpenCV(4.6.0) error: (-215:Assertion failed)", false],
    ["json.decoder.JSONDecodeError: Expecting value: line 1 column 1", true],
    ["[sky] KeyError: 'mask'", true],
    ["Traceback (most recent call last):", true],
    ["KeyboardInterrupt", true],
    ["Lightroom didn't answer", false],
    ["Error: couldn't read the folder", false],
  ])("a Python exception: %s", (text, python) => expect(isPythonFailure(text)).toBe(python));

  it.each<[string, string | null, string]>([
    ["couldn't read /home/ann/Dropbox/Shoots/12 Oak St/RAW/IMG_0004.CR3: gone", DROPBOX, "couldn't read Shoots/12 Oak St/RAW/IMG_0004.CR3 in the Dropbox folder: gone"],
    ["/home/ann/Dropbox/Shoots/12 Oak St/RAW isn't there any more", DROPBOX, "Shoots/12 Oak St/RAW in the Dropbox folder isn't there any more"],
    ["Couldn't write /home/ann/Dropbox/Shoots/3 Elm Rd/Edited/a.jpg.", DROPBOX, "Couldn't write Shoots/3 Elm Rd/Edited/a.jpg in the Dropbox folder."],
    ["couldn't list /home/ann/Dropbox: denied", DROPBOX, "couldn't list the Dropbox folder: denied"],
    ["couldn't open /tmp/palomex-1234/mask.png (denied)", DROPBOX, "couldn't open mask.png (denied)"],
    ["couldn't read /home/ann/Dropbox/Shoots/a.CR3", null, "couldn't read a.CR3"],
    ["ratio 3/4 and and/or stay", DROPBOX, "ratio 3/4 and and/or stay"],
  ])("paths: %s", (text, root, plain) => expect(withPlainPaths(text, root)).toBe(plain));

  it.each<[string[], string]>([
    [["opencv-python-headless", "numpy"], "OpenCV and NumPy"],
    [["python3-opencv", "python3-numpy", "torch", "transformers"], "OpenCV, NumPy, PyTorch and Transformers"],
    [["numpy==1.26.4", "huggingface-hub", "safetensors"], "NumPy and 2 more packages"],
    [["tokenizers"], "one more package"],
  ])("package names %j", (names, plain) => expect(packageList(names)).toBe(plain));
});

function failed(more: Partial<Job>): Job {
  return { id: "j", shoot: "9 Bay Rd", bookingId: null, kind: "skies", status: "failed", retryable: true, ...more };
}

describe("what a finished job came to", () => {
  it.each<[string, Job, string]>([
    ["a sky script that crashed", failed({ error: "ZeroDivisionError: division by zero", logPath: "/x/sky.log" }), "The sky script failed"],
    ["an export script that crashed", failed({ kind: "publishing", error: "OSError: [Errno 28] No space left on device" }), "The export script failed"],
    ["a failure's path said under Dropbox", failed({ error: "Shoots/9 Bay Rd isn't there: /home/ann/Dropbox/Shoots/9 Bay Rd/RAW/a.CR3 is missing" }), "Shoots/9 Bay Rd isn't there: Shoots/9 Bay Rd/RAW/a.CR3 in the Dropbox folder is missing"],
    ["a failure with no words", failed({ error: " " }), "Didn't finish"],
    ["a summary with the script's tag", failed({ kind: "editing", status: "done", summary: "[brackets] 4 brackets fused" }), "Ready for your review · 4 brackets fused"],
  ])("%s", (_, job, text) => expect(jobOutcome(job, false, DROPBOX)).toBe(text));
});
