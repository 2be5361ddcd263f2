// An import that stops at once, in a real browser against the real palomex program and the fake
// service: a file stands where the first shoot's folder should be, so nothing is copied. The
// page says why in plain words; home then shows that shoot's copy as failed and the other as
// still to import, also after a reload. Once the file is moved away the card is imported whole,
// and the shoots read as imported, their editing queued while editing on this computer is off;
// scanned again, the card's shoots read on the review as they do on home.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_ARTEFACTS, PALOMEX_CARD (the card folder, attached),
// PALOMEX_BLOCKER (the file in the way).
import assert from "node:assert/strict";
import fs from "node:fs";
import { inBrowser, pastLightroomStep, required, signInWithPassword, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const artefacts = required("PALOMEX_ARTEFACTS");
const card = required("PALOMEX_CARD");
const blocker = required("PALOMEX_BLOCKER");

const FOLDER_FAILURE =
  "Couldn't make the folder Shoots/12 Oak St/RAW in the Dropbox folder: a file has the name of the folder or of a folder it goes in";
const EDITING_OFF = "Nothing runs until Edit on this computer is switched on in Preferences";

await inBrowser(artefacts, "stopped-import-failure.png", async (page, { called, waitCall, shot, pageErrors }) => {
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);
  const pill = (id) => row(id).locator(".state-pill");
  await page.goto(address);
  await signInWithPassword(page);
  await page.getByRole("button", { name: "Use this folder" }).click();
  await pastLightroomStep(page);

  // What home says of the two shoots when the import stopped before copying anything.
  const stoppedHome = async (name) => {
    await pill("b1").getByText("Copy failed", { exact: true }).waitFor({ timeout: 30_000 });
    await row("b1").locator(".job-outcome.failed").getByText(FOLDER_FAILURE, { exact: true }).waitFor();
    await pill("b2").getByText("To import", { exact: true }).waitFor();
    for (const id of ["b1", "b2"]) {
      const text = await row(id).innerText();
      assert.doesNotMatch(text, /Imported|\d photos?\b|mkdir/i, `${id}: ${text}`);
    }
    const lanes = await page.evaluate(() => JSON.parse(localStorage.getItem("palomex.importedLanes") ?? "{}"));
    assert.deepEqual(Object.keys(lanes), [], JSON.stringify(lanes));
    await shot(name);
  };

  await pill("b1").getByText("To import", { exact: true }).waitFor();
  // Every percentage the scan shows, as it changes.
  await page.evaluate(() => {
    window.__scanPercents = [];
    new MutationObserver(() => {
      const shown = document.querySelector(".scan-percent");
      const value = shown ? Number.parseInt(shown.textContent ?? "", 10) : NaN;
      const seen = window.__scanPercents;
      if (!Number.isNaN(value) && seen[seen.length - 1] !== value) seen.push(value);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole("button", { name: "Scan card", exact: true }).click();
  assert.deepEqual((await waitCall("scan_start")).args.volumes, [card]);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 150_000 });
  await page.getByText("6 photos from 2 shoots").waitFor();
  // The scan's progress only ever went forward.
  const percents = await page.evaluate(() => window.__scanPercents);
  assert.ok(percents.length >= 2, JSON.stringify(percents));
  percents.forEach((p, i) => assert.ok(i === 0 || p >= percents[i - 1], `the scan went back: ${percents.join(" → ")}`));
  // The first shoot's interiors were shot at 2:05 PM and its exterior at 2:20 PM: the lanes
  // stand in that order over the times they were shot.
  const chart = row("b1").locator(".lane-chart");
  assert.deepEqual(
    await chart.locator(".lane").evaluateAll((lanes) => lanes.map((l) => [...l.classList].find((c) => c.startsWith("lane-")))),
    ["lane-interior", "lane-exterior"],
  );
  assert.deepEqual(await chart.locator(".lane-axis span").allInnerTexts(), ["2:05 PM", "2:20 PM"]);
  await shot("stopped-import-review.png");
  await page.getByRole("button", { name: "Start import" }).click();
  await waitCall("import_start");

  // The import stopped before its first file: why, in plain words, and that the card is as it was.
  const error = page.locator(".error-view");
  await error.getByRole("heading", { name: "The import stopped" }).waitFor({ timeout: 60_000 });
  assert.equal(await error.locator(".error-message").innerText(), FOLDER_FAILURE);
  await error.getByText(/^Nothing was copied: the card is as it was\./).waitFor();
  await shot("stopped-import-error.png");

  await error.getByRole("button", { name: "Back" }).click();
  await stoppedHome("stopped-import-home.png");
  await page.reload();
  await pastLightroomStep(page);
  await stoppedHome("stopped-import-home-reloaded.png");

  // The file moved out of the way, the card imported again: both shoots are in their folders,
  // and their editing waits for this computer's, which is off.
  fs.rmSync(blocker);
  await page.getByRole("button", { name: "Scan card", exact: true }).click();
  await waitCall("scan_start", 2);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 150_000 });
  await page.getByRole("button", { name: "Start import" }).click();
  await waitCall("import_start", 2);
  await page.getByRole("heading", { name: "Transfer complete" }).waitFor({ timeout: 120_000 });
  await page.getByText("6 files copied").waitFor();
  await page.getByRole("button", { name: "Done" }).click();
  for (const [id, photos] of [["b1", "3 photos"], ["b2", "3 photos"]]) {
    await row(id).getByText(photos).first().waitFor({ timeout: 30_000 });
    await pill(id).getByText("Queued", { exact: true }).waitFor({ timeout: 30_000 });
    await row(id).getByText(EDITING_OFF).waitFor();
    assert.equal(await row(id).getByText("Processing next").count(), 0, `${id} has no turn while editing is off`);
  }
  assert.equal(await row("b1").getByText(FOLDER_FAILURE).count(), 0, "the copy that went through replaced the failure");
  await until("both shoots recorded as imported", () =>
    page.evaluate(() => {
      const lanes = JSON.parse(localStorage.getItem("palomex.importedLanes") ?? "{}");
      return ["b1", "b2"].every((id) => lanes[id] && !lanes[id].pending);
    }),
  );
  await shot("stopped-import-then-imported.png");
  assert.ok(called("shoot_lanes").length >= 1);

  // The card scanned once more: its shoots are in their folders, and the review says of each
  // what home says, never that it was delivered.
  const homePills = await Promise.all(["b1", "b2"].map((id) => pill(id).innerText()));
  await page.getByRole("button", { name: "Scan card", exact: true }).click();
  await waitCall("scan_start", 3);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 150_000 });
  for (const [i, id] of ["b1", "b2"].entries()) {
    await pill(id).waitFor();
    assert.equal(await pill(id).innerText(), homePills[i], `${id} on the review and on home`);
    await row(id).getByText(EDITING_OFF).waitFor();
    const text = await row(id).innerText();
    assert.doesNotMatch(text, /Delivered|Processing next|in the queue/i, text);
  }
  await shot("stopped-import-card-again.png");
  assert.deepEqual(pageErrors, []);
  console.log("stopped import passed");
});
