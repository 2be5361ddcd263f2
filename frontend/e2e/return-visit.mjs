// A return visit in a real browser against the real palomex program, the fake service and the
// stand-in Dropbox client. The shoot's first visit was imported before (15 photos in its
// folder); the card holds 3 photos of that visit and 5 of the return visit. Signed in without a
// keyring, home says once that the sign-in lasts only this run and what to install. The export
// that was going when the program last quit says what it was and that it didn't finish. The
// review counts each visit's files; after the import the shoot's row counts the whole folder
// and says what the card added.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_CARD_STAGED (a card folder) and PALOMEX_CARD_SLOT (where
// it is moved to insert it, under a mount root), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import { inBrowser, pastLightroomStep, required, signInWithPassword, sleep, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const staged = required("PALOMEX_CARD_STAGED");
const slot = required("PALOMEX_CARD_SLOT");
const artefacts = required("PALOMEX_ARTEFACTS");

const KEYRING =
  "Palomex can't keep you signed in on this computer, because no keyring is running here. You'll sign in again each time Palomex starts.";

await inBrowser(artefacts, "return-visit-failure.png", async (page, { waitCall, shot, pageErrors }) => {
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);
  await page.goto(address);
  await signInWithPassword(page);
  await page.getByRole("button", { name: "Use this folder" }).click();
  await pastLightroomStep(page);

  // No keyring answers here: said once, on home, with what to install.
  const notice = page.locator(".keyring-notice");
  await notice.getByText(KEYRING).waitFor();
  await notice.getByText("sudo apt install gnome-keyring").waitFor();
  assert.equal(await page.getByText(/keyring is running/).count(), 1);
  await shot("keyring-notice.png");
  await notice.getByRole("button", { name: "Got it" }).click();
  await until("the notice gone", async () => (await notice.count()) === 0);

  // The export left running by the last run: the work, and that it didn't finish; no empty
  // line, no stray separator, and not "Editing".
  const exportRow = page.locator("article.shoot-card").filter({ has: page.locator(".shoot-address", { hasText: "3 Elm Rd" }) });
  await exportRow.locator(".state-pill.state-failed", { hasText: "Export failed" }).waitFor();
  await exportRow.locator(".shoot-client").getByText("Export of the picks", { exact: true }).waitFor();
  await exportRow.getByText("The app quit before this finished").waitFor();
  const exportText = await exportRow.innerText();
  assert.doesNotMatch(exportText, /^\s*·\s*$/m, exportText);
  assert.doesNotMatch(exportText, /Editing/i, exportText);
  await shot("home-export-after-restart.png");

  // The card goes in; the review shows the shoot with both its visits and what each took.
  fs.renameSync(staged, slot);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 150_000 });
  const visits = row("b1").locator(".appointments li");
  await until("the shoot's two visits", async () => (await visits.count()) === 2);
  const visitTexts = (await visits.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
  assert.match(visitTexts[0], /· \d{1,2}:\d\d [AP]M 3 files$/, visitTexts[0]);
  assert.match(visitTexts[1], /Return visit 5 files$/, visitTexts[1]);
  assert.equal(await row("b1").getByText("0 files").count(), 0);
  await page.getByText("8 photos from 1 shoot").waitFor();
  await shot("review-return-visit.png");

  // The import adds the card's 8 photos to the folder's 15.
  await page.getByRole("button", { name: "Start import" }).click();
  assert.deepEqual((await waitCall("import_start")).args.selectedIds, ["b1"]);
  await page.getByRole("heading", { name: "Transfer complete" }).waitFor({ timeout: 60_000 });
  await page.getByText("8 files copied").waitFor();
  await page.getByText("Uploaded to Dropbox, the card can be formatted").waitFor({ timeout: 60_000 });
  await page.getByRole("button", { name: "Done" }).click();

  // Home: the shoot holds 23 photos, and its import says the card brought 8 of them.
  await row("b1").locator(".counts").getByText("23 photos", { exact: true }).waitFor({ timeout: 30_000 });
  await row("b1").getByText("Copied from the card · 8 photos (23 in the shoot)").waitFor({ timeout: 30_000 });
  assert.equal(await row("b1").getByText(/^8 photos$/).count(), 0);
  await sleep(300);
  await shot("home-return-visit.png");
  assert.deepEqual(pageErrors, []);
  console.log("return visit passed");
});
