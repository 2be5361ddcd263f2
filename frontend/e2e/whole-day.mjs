// One whole day in a real browser against the real palomex program, the fake service and the
// stand-in Dropbox client: sign in, the one-time setup, the booked shoots on home, a card
// inserted and scanned, the review with a correction, the real import with its copy screen,
// the summary once Dropbox has the files, and the shoots with their jobs on home again. A
// screenshot of every screen is kept.
//
// Environment: PALOMEX_ADDRESS (the shell's address with its token), PALOMEX_CARD_STAGED (a
// card folder) and PALOMEX_CARD_SLOT (where it is moved to "insert" it, under a mount root),
// PALOMEX_ARTEFACTS (a folder for the screenshots).
import assert from "node:assert/strict";
import fs from "node:fs";
import { inBrowser, pastLightroomStep, required, signInWithPassword, sleep, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const staged = required("PALOMEX_CARD_STAGED");
const slot = required("PALOMEX_CARD_SLOT");
const artefacts = required("PALOMEX_ARTEFACTS");

// The copy of a small card is over in a moment. So that the copy screen can be photographed
// part-way, the page's event stream is held back after the first file of the second shoot,
// and let go after the screenshot; only the pictures of the files copied ("import:thumb") go
// on reaching the page meanwhile. The program goes on copying all the while, and the page then
// receives everything in order. The end of the upload wait ("dropbox:waited") and
// "import:settled" can be held on their own and let go one by one, so that the summary is seen
// while the import still waits for Dropbox, and once the wait is over while the import still
// hands the shoots on. The last "jobs:update" the page was given is kept, to be compared with
// what `jobs_list` answers.
function holdTheCopy() {
  const held = [];
  let holding = false;
  let armed = false;
  let first = null;
  const onTheirOwn = new Set();
  window.__palomexArmHold = () => (armed = true);
  window.__palomexHolding = () => holding;
  window.__palomexHoldAfterTheWait = () => ["dropbox:waited", "import:settled"].forEach((e) => onTheirOwn.add(e));
  window.__palomexIsHeld = (name) => held.some(([, , event]) => event === name);
  const release = () => {
    for (const [deliver, message, event] of held.splice(0)) {
      if (onTheirOwn.has(event)) held.push([deliver, message, event]);
      else give(deliver, message, event);
    }
  };
  window.__palomexRelease = () => {
    holding = false;
    release();
  };
  window.__palomexLetGoOf = (name) => {
    onTheirOwn.delete(name);
    release();
  };
  const give = (deliver, message, event) => {
    if (event === "jobs:update") window.__palomexLastJobs = JSON.parse(String(message.data)).payload;
    deliver(message);
  };
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    set onmessage(deliver) {
      super.onmessage = (message) => {
        let event = "";
        let secondShoot = false;
        try {
          const parsed = JSON.parse(String(message.data));
          event = parsed.event;
          if (armed && event === "import:progress") {
            first ??= parsed.payload.booking;
            secondShoot = parsed.payload.booking !== first;
          }
        } catch {
          // Not an event of the page's own form.
        }
        if ((holding && event !== "import:thumb") || onTheirOwn.has(event)) held.push([deliver, message, event]);
        else give(deliver, message, event);
        if (secondShoot) {
          holding = true;
          armed = false;
        }
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
}

const loadedPictures = (page, selector) =>
  page.evaluate((s) => [...document.querySelectorAll(s)].filter((i) => i.complete && i.naturalWidth > 0).length, selector);

await inBrowser(artefacts, "day-failure.png", async (page, { called, waitCall, shot, pageErrors }) => {
  await page.addInitScript(holdTheCopy);
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);

  // Morning: sign in and the one-time setup.
  await page.goto(address);
  await signInWithPassword(page, () => shot("day-01-sign-in.png"));
  assert.deepEqual((await waitCall("auth_login")).args, { email: "photographer@example.com", password: "pw" });
  await page.getByRole("button", { name: "Use this folder" }).waitFor();
  await shot("day-02-dropbox-setup.png");
  await page.getByRole("button", { name: "Use this folder" }).click();
  await pastLightroomStep(page, () => shot("day-03-lightroom-setup.png"));

  // Home: yesterday's two shoots and tomorrow's, as the service books them, and yesterday's
  // shoot that was called off, which waits for no card.
  for (const id of ["b1", "b2", "b3", "b4"]) await row(id).waitFor();
  await row("b1").getByText("12 Oak St").waitFor();
  await row("b1").getByText("To import", { exact: true }).waitFor();
  await row("b3").getByText("Booked", { exact: true }).waitFor();
  await row("b4").getByText("Cancelled", { exact: true }).waitFor();
  assert.equal(await row("b4").getByText("To import").count(), 0);
  await shot("day-04-home.png");

  // The card goes in: one scan after the debounce.
  fs.renameSync(staged, slot);
  await page
    .locator('.panel[data-view="scanning"] .scan-progress')
    .first()
    .waitFor({ timeout: 20_000 })
    .then(() => shot("day-05-scanning.png"))
    .catch(() => undefined);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 150_000 });
  assert.deepEqual(called("scan_start").map((c) => c.args), [{ volumes: [slot], fullScan: false }]);
  await row("b1").waitFor();
  await row("b2").waitFor();
  await until("the rows' pictures", async () => (await loadedPictures(page, ".shoot-card .shoot-thumb img")) >= 2);
  assert.equal(await page.locator("article.needs-card").count(), 1, "the photos far from every shoot wait for one");
  const moveTargets = await page.locator("article.needs-card select.move-select option").allTextContents();
  assert.ok(moveTargets.some((t) => t.startsWith("12 Oak St")), JSON.stringify(moveTargets));
  assert.ok(!moveTargets.some((t) => t.startsWith("3 Elm Rd")), `a cancelled shoot is no place for photos: ${JSON.stringify(moveTargets)}`);
  await page.getByText("8 photos from 2 shoots").waitFor();
  await shot("day-06-review.png");

  // A correction: the last room shot of the first shoot is its porch, an exterior.
  await row("b1").getByRole("button", { name: "Photos" }).click();
  const tiles = row("b1").locator(".tile");
  await until("b1's five tiles", async () => (await tiles.count()) === 5);
  const porch = tiles.nth(2);
  const porchIndex = Number(await porch.getAttribute("data-index"));
  await porch.click();
  await row("b1").locator("select.block-action").first().selectOption("category:exterior");
  assert.deepEqual((await waitCall("files_set_category")).args, { fileIndices: [porchIndex], category: "exterior" });
  await row("b1").locator(`.tile[data-index="${porchIndex}"] .tile-category`).filter({ hasText: "Exterior" }).waitFor();
  await until("b1's tile pictures", async () => (await loadedPictures(page, '[data-booking="b1"] .tile img')) === 5);
  await shot("day-07-review-correction.png");

  // The import, for real: the copy screen part-way, with the newest picture.
  await page.evaluate(() => {
    window.__palomexArmHold();
    window.__palomexHoldAfterTheWait();
  });
  await page.getByRole("button", { name: "Start import" }).click();
  const started = await waitCall("import_start");
  assert.deepEqual([...started.args.selectedIds].sort(), ["b1", "b2"]);
  assert.deepEqual(started.args.sourceVolumes, [slot]);
  await page.getByRole("heading", { name: "Copying files" }).waitFor();
  await until("the copy held part-way", () => page.evaluate(() => window.__palomexHolding()), 60_000);
  // The second shoot is being copied, the first is done, and a picture of one of the second
  // shoot's files has come (IMG_0001 to IMG_0003 are 48 Pine Ave's).
  const copying = page.locator('article.shoot-card:has(.copy-picture)');
  await copying.getByText("48 Pine Ave").waitFor();
  await row("b1").getByText("Copied", { exact: true }).waitFor();
  await until("a picture of the shoot being copied", () =>
    page.evaluate(() => {
      const picture = document.querySelector(".copy-picture");
      const image = picture?.querySelector("img.front");
      return /^IMG_000[123]\.CR3$/.test(picture?.getAttribute("data-file") ?? "") && image?.complete && image.naturalWidth > 0;
    }),
  );
  assert.match(await page.locator(".copy-head .muted").innerText(), /^\d of 8 files$/);
  await copying.locator(".copy-current").getByText("1 of 3").waitFor();
  await sleep(400);
  await shot("day-08-copying.png");
  await page.evaluate(() => window.__palomexRelease());

  // The summary while the import waits for Dropbox to take the copies: it says so.
  await page.getByRole("heading", { name: "Transfer complete" }).waitFor({ timeout: 60_000 });
  await page.getByText("8 files copied").waitFor();
  const WAITING = "Waiting for Dropbox to upload the copies. Keep the card in until it's done.";
  await until("the end of the wait held", () => page.evaluate(() => window.__palomexIsHeld("dropbox:waited")), 60_000);
  await page.getByText(WAITING).waitFor();
  assert.equal(await page.getByText("Dropbox will sync automatically").count(), 0);
  await shot("day-09a-summary-waiting.png");
  // The wait is over while the shoots are still handed on: the summary no longer waits.
  await until("the settled summary held", () => page.evaluate(() => window.__palomexIsHeld("import:settled")), 60_000);
  await page.evaluate(() => window.__palomexLetGoOf("dropbox:waited"));
  await page.getByText("Uploaded to Dropbox", { exact: true }).waitFor({ timeout: 30_000 });
  assert.equal(await page.getByText(WAITING).count(), 0);
  await shot("day-09b-summary-handing-on.png");
  await page.evaluate(() => window.__palomexLetGoOf("import:settled"));

  // Settled once the stand-in Dropbox has every file. The group that was left out is only on
  // the card, so the card is not to be formatted; the card this program may not eject says so.
  await page.getByText("Uploaded to Dropbox", { exact: true }).waitFor({ timeout: 60_000 });
  await page.getByText("2 files on the card were not imported. Formatting the card would lose them.").waitFor();
  assert.equal(await page.getByText(/can be formatted/).count(), 0);
  await page.getByText("EOS_DIGITAL wasn't ejected: That isn't a card this app can eject").waitFor();
  await page.getByText("Eject it yourself before you take it out.").waitFor();
  await shot("day-09-summary.png");

  // Evening: the shoots on home with what their jobs did, without a reload. The first shoot
  // waits in this computer's editing queue (the service has none); until the editing has made
  // its collection there is nothing to open or export. The second went to
  // AutoEnhance, which the service refused: its row says so and why.
  await page.getByRole("button", { name: "Done" }).click();
  // It waits for this computer, whose editing is off: the row says what it waits for, and
  // gives it no place in a queue that does not run.
  await row("b1").getByText("Nothing runs until Edit on this computer is switched on in Preferences").first().waitFor({ timeout: 30_000 });
  await row("b1").locator(".state-pill", { hasText: "Queued" }).waitFor();
  assert.equal(await row("b1").getByText(/Processing next|\d+(st|nd|rd|th) in the queue/).count(), 0);
  // Queued, not edited: nothing to open or publish yet, and so no failed export either.
  await sleep(1500);
  const queuedText = await row("b1").innerText();
  assert.doesNotMatch(queuedText, /View collection|Export|Nothing rated|Try again|Counting photos/, queuedText);
  assert.equal(await row("b1").getByRole("button").filter({ hasText: /View collection|Export/ }).count(), 0);
  assert.equal(await page.getByText(/Export failed/).count(), 0, "a count that could not start is no failed export");
  await row("b2").locator(".job-outcome.failed").getByText("AutoEnhance didn't start: AutoEnhance returned 404 Not Found").waitFor();
  assert.equal(await row("b2").getByText(/with AutoEnhance/).count(), 0, "nothing waits on the AutoEnhance that did not start");
  await row("b2").getByRole("button", { name: "Show in file manager" }).waitFor();
  await row("b2").locator(".state-pill.state-failed", { hasText: "Editing failed" }).waitFor();
  await row("b1").getByText("5 photos").first().waitFor();
  await until("the imported shoots' pictures", async () => (await loadedPictures(page, '[data-booking="b1"] .shoot-thumb img, [data-booking="b2"] .shoot-thumb img')) === 2);
  // What home shows is what the program's job list holds.
  const [lastUpdate, listed] = await page.evaluate(async () => {
    const token = new URLSearchParams(window.location.search).get("token") ?? "";
    const answer = await fetch("/invoke/jobs_list", { method: "POST", headers: { "Content-Type": "application/json", "X-Palomex-Token": token }, body: "{}" });
    return [window.__palomexLastJobs, await answer.json()];
  });
  assert.deepEqual(lastUpdate, listed, "the last job list the page was sent is the program's");
  assert.ok(listed.some((j) => j.kind === "editing" && j.status === "waiting" && j.bookingId === "b1"), JSON.stringify(listed));
  await sleep(300);
  await shot("day-10-home-jobs.png");
  const lanes = await page.evaluate(() => JSON.parse(localStorage.getItem("palomex.importedLanes") ?? "{}"));
  assert.deepEqual({ interior: lanes.b1.interior, exterior: lanes.b1.exterior }, { interior: 2, exterior: 3 });
  assert.deepEqual(pageErrors, []);
  console.log("whole day passed");
});
