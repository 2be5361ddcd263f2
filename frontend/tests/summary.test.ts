import { describe, expect, it } from "vitest";
import type { ImportSummary } from "../src/native/types";
import { doneTexts, filesLeftOnCard } from "../src/logic/summary";

function summary(more: Partial<ImportSummary> = {}): ImportSummary {
  return {
    totalCopied: 20,
    totalSkipped: 0,
    totalEditorCopied: 0,
    totalMiscCopied: 0,
    clipsDirs: [],
    photosDirs: [],
    ejectedCount: 0,
    uploadConfirmed: null,
    ...more,
  };
}

describe("files left only on the card", () => {
  it.each([
    ["every file copied", summary(), 20, 0, 0],
    ["copied and already there", summary({ totalCopied: 12, totalSkipped: 8 }), 20, 0, 0],
    ["a group sent to Misc, some of it there already", summary({ totalCopied: 17, totalMiscCopied: 1 }), 20, 3, 0],
    ["interiors left on the card, a shoot not chosen", summary({ totalCopied: 14 }), 20, 0, 6],
    ["a group left out", summary({ totalCopied: 17 }), 20, 0, 3],
  ])("%s", (_, s, onCard, misc, left) => expect(filesLeftOnCard(s, onCard, misc)).toBe(left));

  it("cannot tell without the scan", () => expect(filesLeftOnCard(summary(), null, 0)).toBeNull());
});

describe("what the summary says", () => {
  const FORMAT_OK = "Uploaded to Dropbox, the card can be formatted";
  it.each<[string, boolean | null, number | null, string, string | null]>([
    ["confirmed, nothing left", true, 0, FORMAT_OK, null],
    ["confirmed, 6 left", true, 6, "Uploaded to Dropbox", "6 files on the card were not imported. Formatting the card would lose them."],
    ["confirmed, 1 left", true, 1, "Uploaded to Dropbox", "1 file on the card was not imported. Formatting the card would lose it."],
    ["confirmed, the scan unknown", true, null, "Uploaded to Dropbox", "Check the card before you format it: this import may not have taken all of it."],
    ["not confirmed, nothing left", false, 0, "Dropbox hasn't finished uploading. Keep the card until it does.", null],
    ["not confirmed, 3 left", false, 3, "Dropbox hasn't finished uploading. Keep the card until it does.", "3 files on the card were not imported. Formatting the card would lose them."],
    ["no upload wait, nothing left", null, 0, "Dropbox will sync automatically", null],
    ["no upload wait, 2 left", null, 2, "Dropbox will sync automatically", "2 files on the card were not imported. Formatting the card would lose them."],
  ])("%s", (_, uploadConfirmed, left, upload, leftOnCard) => {
    const texts = doneTexts(summary({ uploadConfirmed }), left);
    expect(texts.upload).toBe(upload);
    expect(texts.leftOnCard).toBe(leftOnCard);
    if (uploadConfirmed !== true || left !== 0) expect(JSON.stringify(texts)).not.toContain("formatted");
  });

  // What the import sends, in order: "import:complete", then, into the Dropbox folder,
  // "dropbox:waited" once the wait is over, then "import:settled".
  const WAITING = "Waiting for Dropbox to upload the copies. Keep the card in until it's done.";
  it.each<[string, Partial<ImportSummary>, string, boolean]>([
    ["into Dropbox, waiting for the upload", { uploadWait: true, uploadConfirmed: null }, WAITING, true],
    ["into Dropbox, the wait over and uploaded, the hand-offs still going", { uploadWait: false, uploadConfirmed: true }, FORMAT_OK, false],
    ["into Dropbox, the wait given up", { uploadWait: false, uploadConfirmed: false }, "Dropbox hasn't finished uploading. Keep the card until it does.", false],
    ["into the import root (no wait)", { uploadWait: false, uploadConfirmed: null }, "Dropbox will sync automatically", false],
    [
      "into Dropbox with no Dropbox running",
      { uploadWait: false, uploadConfirmed: null, dropboxState: "not-running" as const },
      "Dropbox isn't running on this computer, so the copies aren't uploaded. Keep the card until they are.",
      false,
    ],
    [
      "into Dropbox, which syncs none of the copies",
      { uploadWait: false, uploadConfirmed: null, dropboxState: "not-syncing" as const },
      "Dropbox isn't syncing the shoot folders, so the copies aren't uploaded. Keep the card until they are.",
      false,
    ],
    ["from a program that does not say", { uploadConfirmed: null }, "Dropbox will sync automatically", false],
  ])("the upload line %s", (_, more, upload, waiting) => {
    const texts = doneTexts(summary(more), 0);
    expect(texts.upload).toBe(upload);
    expect(texts.uploadWaiting).toBe(waiting);
  });

  it("names every card it could not eject", () => {
    const failures = ["EOS_DIGITAL wasn't ejected: That isn't a card this app can eject"];
    expect(doneTexts(summary({ ejectFailures: failures }), 0).ejectFailures).toEqual(failures);
    expect(doneTexts(summary(), 0).ejectFailures).toEqual([]);
  });

  it.each<[Partial<ImportSummary>, string[], string | null]>([
    [{}, [], null],
    [{ totalSkipped: 4, totalEditorCopied: 6, totalMiscCopied: 3 }, ["4 already existed", "6 sent to editor", "3 saved to Misc"], null],
    [{ ejectedCount: 1, uploadConfirmed: true }, [], "Card ejected, safe to remove"],
    [{ ejectedCount: 2, uploadConfirmed: null }, [], "2 cards ejected, safe to remove"],
    [{ ejectedCount: 1, uploadConfirmed: false }, [], "Card ejected"],
  ])("counts and the eject line of %j", (more, details, ejected) => {
    const texts = doneTexts(summary(more), 0);
    expect(texts.copied).toBe("20 files copied");
    expect(texts.details).toEqual(details);
    expect(texts.ejected).toBe(ejected);
  });
});
