// What the end of an import says: what was copied, whether the card is out, and whether the
// card may be formatted, which holds only when every file of the scan reached a shoot or Misc.
import type { ImportSummary } from "../native/types";

// The files of the scan that this import did not take (skipped categories, shoots left
// unselected, groups left out, files the scan set aside): they are only on the card. Counted
// from the scan's total, the shoots' files the copy found or made, and the Misc files the
// review sent; null when the scan is not known.
export function filesLeftOnCard(summary: ImportSummary, totalFilesOnCard: number | null | undefined, miscFiles: number): number | null {
  if (totalFilesOnCard == null) return null;
  const taken = summary.totalCopied + summary.totalSkipped + Math.max(miscFiles, summary.totalMiscCopied);
  return Math.max(0, totalFilesOnCard - taken);
}

export interface DoneTexts {
  copied: string;
  details: string[];
  ejected: string | null;
  // The cards the import could not eject, each with why, and what to do then.
  ejectFailures: string[];
  upload: string;
  // Still waiting for Dropbox to take the copies.
  uploadWaiting: boolean;
  leftOnCard: string | null;
}

export const EJECT_BY_HAND = "Eject it yourself before you take it out.";

function files(n: number): string {
  return n === 1 ? "1 file" : `${n} files`;
}

export function doneTexts(summary: ImportSummary, left: number | null): DoneTexts {
  const details: string[] = [];
  if (summary.totalSkipped > 0) details.push(`${summary.totalSkipped} already existed`);
  if (summary.totalEditorCopied > 0) details.push(`${summary.totalEditorCopied} sent to editor`);
  if (summary.totalMiscCopied > 0) details.push(`${summary.totalMiscCopied} saved to Misc`);
  let ejected: string | null = null;
  if (summary.ejectedCount > 0) {
    ejected = summary.ejectedCount === 1 ? "Card ejected" : `${summary.ejectedCount} cards ejected`;
    if (summary.uploadConfirmed !== false) ejected += ", safe to remove";
  }
  // Only an import into the Dropbox folder waits for the upload, and the summary says so only
  // until the wait is over. Only a confirmed upload reads as uploaded; the card may be formatted
  // only when nothing of the scan is left on it alone.
  const uploadWaiting = summary.uploadWait === true && summary.uploadConfirmed == null;
  let upload: string;
  if (summary.uploadConfirmed === true) {
    if (left === 0) upload = "Uploaded to Dropbox, the card can be formatted";
    else upload = "Uploaded to Dropbox";
  } else if (summary.uploadConfirmed === false) {
    upload = "Dropbox hasn't finished uploading. Keep the card until it does.";
  } else if (uploadWaiting) {
    upload = "Waiting for Dropbox to upload the copies. Keep the card in until it's done.";
  } else if (summary.dropboxState === "not-running") {
    upload = "Dropbox isn't running on this computer, so the copies aren't uploaded. Keep the card until they are.";
  } else if (summary.dropboxState === "not-syncing") {
    upload = "Dropbox isn't syncing the shoot folders, so the copies aren't uploaded. Keep the card until they are.";
  } else {
    upload = "Dropbox will sync automatically";
  }
  let leftOnCard: string | null = null;
  if (left === null) {
    if (summary.uploadConfirmed === true) leftOnCard = "Check the card before you format it: this import may not have taken all of it.";
  } else if (left > 0) {
    leftOnCard = `${files(left)} on the card ${left === 1 ? "was" : "were"} not imported. Formatting the card would lose ${left === 1 ? "it" : "them"}.`;
  }
  return {
    copied: `${summary.totalCopied} files copied`,
    details,
    ejected,
    ejectFailures: summary.ejectFailures ?? [],
    upload,
    uploadWaiting,
    leftOnCard,
  };
}
