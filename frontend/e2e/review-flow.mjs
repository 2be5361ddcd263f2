// The page in a real browser (Debian's Chromium, driven by playwright-core) against the real
// palomex program's browser shell and the fake service: sign in, a card inserted, one scan
// after the debounce, the review with its shoots and thumbnails, a correction of each kind,
// and the hand-over to import_start. Screenshots of the review and the copy screen are kept.
//
// Then the service goes down while the card is under review again, and the import, which asks
// the service for the editors first, says it stopped before copying anything, and why.
//
// Environment: PALOMEX_ADDRESS (the shell's address with its token), PALOMEX_CARD_STAGED (a
// card folder) and PALOMEX_CARD_SLOT (where it is moved to "insert" it, under a mount root),
// PALOMEX_FAKE_ORIGIN, PALOMEX_FAKE_TOKEN and PALOMEX_FAKE_PID (the fake service and its control
// token; it is asked what it received and then ended as a service going down), PALOMEX_ARTEFACTS (a folder for the screenshots).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fakeControl, inBrowser, killService, pastLightroomStep, required, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const staged = required("PALOMEX_CARD_STAGED");
const slot = required("PALOMEX_CARD_SLOT");
const artefacts = required("PALOMEX_ARTEFACTS");
const fakeOrigin = required("PALOMEX_FAKE_ORIGIN");
const fakePid = Number(required("PALOMEX_FAKE_PID"));

await inBrowser(artefacts, "failure.png", async (page, { calls, called, waitCall, pageErrors }) => {
  // Sign in.
  await page.goto(address);
  await page.getByRole("button", { name: "Use email and password instead" }).click();
  await page.getByPlaceholder("Email").fill("photographer@example.com");
  await page.getByPlaceholder("Password").fill("pw");
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  const login = await waitCall("auth_login");
  assert.deepEqual(login.args, { email: "photographer@example.com", password: "pw" });

  // The Dropbox folder found in the home folder, confirmed once.
  await page.getByRole("button", { name: "Use this folder" }).click();
  await pastLightroomStep(page);
  await page.screenshot({ path: path.join(artefacts, "home.png") });

  // The account menu opens from the title bar and closes on Escape.
  await page.getByRole("button", { name: "Menu" }).click();
  const menu = page.getByRole("menu");
  for (const item of ["Preferences", "Sign out", "Quit Palomex"]) await menu.getByRole("menuitem", { name: item }).waitFor();
  await page.screenshot({ path: path.join(artefacts, "account-menu.png") });
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // A card is inserted: exactly one scan, no sooner than 1.5 s after it appeared.
  const inserted = Date.now();
  fs.renameSync(staged, slot);
  // The scan is quick; its progress is photographed when it is caught.
  await page
    .locator('.panel[data-view="scanning"] .scan-progress')
    .waitFor({ timeout: 20_000 })
    .then(() => page.screenshot({ path: path.join(artefacts, "scanning.png") }))
    .catch(() => undefined);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 90_000 });
  const scans = called("scan_start");
  assert.equal(scans.length, 1, `one scan, got ${JSON.stringify(scans)}`);
  assert.deepEqual(scans[0].args, { volumes: [slot], fullScan: false });
  assert.ok(scans[0].at - inserted >= 1500, `the scan waited ${scans[0].at - inserted} ms`);

  // The review: the card's shoots with pictures, and the groups that need a shoot.
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);
  await row("b1").waitFor();
  await row("b2").waitFor();
  await until("row thumbnails", () =>
    page.evaluate(() => [...document.querySelectorAll(".shoot-card .shoot-thumb img")].filter((i) => i.complete && i.naturalWidth > 0).length >= 2),
  );
  assert.equal(await page.locator("article.needs-card").count(), 2);
  await row("b1").getByRole("button", { name: "Photos" }).click();
  // Tiles fetch their picture once they come into view.
  await row("b1").locator(".tile").last().scrollIntoViewIfNeeded();
  await until("every b1 tile's picture", () =>
    page.evaluate(() => {
      const tiles = [...document.querySelectorAll('[data-booking="b1"] .tile')];
      return tiles.length === 5 && tiles.every((t) => { const i = t.querySelector("img"); return i && i.complete && i.naturalWidth > 0; });
    }),
  );
  assert.ok(called("thumb_prefetch").length >= 1, "opening the photos prefetched their thumbnails");
  // The scene sort's categories reach the tiles: the three room shots, then the two of the house.
  assert.deepEqual(await row("b1").locator(".tile .tile-category").allTextContents(), ["Interior", "Interior", "Interior", "Exterior", "Exterior"]);
  // The first shoot's exteriors went to AutoEnhance last time, but this account has none: they
  // are edited here, and the import is told nothing of AutoEnhance.
  await row("b1").locator('.route-row[data-category="exterior"] .route-label').getByText("Palomex", { exact: true }).waitFor();
  assert.equal(await page.locator(".review-footer").getByText(/AutoEnhance/).count(), 0);
  await page.screenshot({ path: path.join(artefacts, "review-photos.png") });
  await page.evaluate(() => document.querySelector(".review-scroll")?.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artefacts, "review.png") });
  await page.locator("section.needs").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artefacts, "review-needs-a-shoot.png") });

  // files_set_category: the first photo of the shoot is really an exterior.
  const b1Tiles = row("b1").locator(".tile");
  const firstIndex = Number(await b1Tiles.first().getAttribute("data-index"));
  await b1Tiles.first().click();
  await row("b1").locator("select.block-action").first().selectOption("category:exterior");
  const categorised = await waitCall("files_set_category");
  assert.deepEqual(categorised.args, { fileIndices: [firstIndex], category: "exterior" });
  await row("b1").locator(`.tile[data-index="${firstIndex}"] .tile-category`).filter({ hasText: "Exterior" }).waitFor();

  // files_reassign: the last photo of the shoot belongs to the second shoot.
  const lastIndex = Number(await b1Tiles.last().getAttribute("data-index"));
  await b1Tiles.last().click();
  await row("b1").locator("select.block-action").last().selectOption("shoot:b2");
  const reassigned = await waitCall("files_reassign");
  assert.deepEqual(reassigned.args, { fileIndices: [lastIndex], toBookingId: "b2" });
  await until("the photo left b1", async () => (await row("b1").locator(`.tile[data-index="${lastIndex}"]`).count()) === 0);
  // The second shoot's time axis now runs from the day of the photo moved in to its own day.
  const axis = row("b2").locator(".lane-axis");
  await until("b2's axis over two days", async () => /May 6.*May 7/s.test(await axis.innerText()));
  await row("b2").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artefacts, "review-axis-days.png") });

  // cluster_assign: the second group moves to the booking that had no photos.
  const group1 = page.locator('article.needs-card[data-cluster="unmatched-1"]');
  await group1.locator("select.move-select").selectOption("b3");
  await group1.getByRole("button", { name: "Move" }).click();
  const assigned = await waitCall("cluster_assign");
  assert.deepEqual(assigned.args, { clusterId: "unmatched-1", bookingId: "b3" });
  await page.getByText(/files moved to 7 Birch Ct/).waitFor();
  await row("b3").waitFor();

  // shoot_create: a shoot booked for the first group, with no client typed.
  const group0 = page.locator('article.needs-card[data-cluster="unmatched-0"]');
  await group0.getByRole("button", { name: "Add a shoot here" }).click();
  await group0.getByRole("button", { name: "Book it" }).click();
  const created = await waitCall("shoot_create");
  assert.equal(created.args.clusterId, "unmatched-0");
  assert.equal(created.args.clientName, "Unassigned");
  assert.equal(created.args.address, "31 Harbor View Rd, Portland, ME 04101");
  await page.getByText(/New shoot at 31 Harbor View Rd/).waitFor();
  // The new shoot's lanes count the group's photos, which the scan sorted too.
  const made = page.locator('article.shoot-card[data-booking^="created-"]');
  await made.waitFor();
  const madeId = await made.getAttribute("data-booking");
  assert.deepEqual(await made.locator(".lane-chart .lane-count").allTextContents(), ["2"]);
  await made.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artefacts, "review-new-shoot.png") });

  // booking_reassign: every photo of the second shoot goes to the third.
  await row("b2").locator(".address-select select").selectOption("b3");
  const moved = await waitCall("booking_reassign");
  assert.deepEqual(moved.args, { fromBookingId: "b2", toBookingId: "b3" });
  await until("b2 gone", async () => (await row("b2").count()) === 0);

  // The interiors of the first shoot stay on the card this time; its exteriors go to an editor.
  await row("b1").locator('.route-row[data-category="interior"] select').selectOption("skip");
  await row("b1").locator('.route-row[data-category="exterior"] select').selectOption("editor:e1");
  await page.getByText(/exteriors to Dana/).waitFor();

  // The hand-over: the copy screen shows while the call is on its way; the call is answered
  // here with a refusal, as the shell answers one it turns down (another import still
  // running), which the page shows as the import not starting.
  let importBody = null;
  await page.route("**/invoke/import_start*", async (route) => {
    importBody = route.request().postDataJSON();
    await page.getByText("Copying files").waitFor();
    // Two of the first shoot (its interiors stay), six of the third, two of the new one.
    await page.getByText("Getting ready to copy 10 files from 3 shoots").waitFor();
    for (const id of ["b1", "b3"]) await row(id).waitFor();
    await page.screenshot({ path: path.join(artefacts, "copying.png") });
    await route.fulfill({
      status: 400,
      contentType: "application/json",
      body: JSON.stringify("An import is already running. Wait for it to finish first."),
    });
  });
  await page.getByRole("button", { name: "Start import" }).click();
  await page.getByText("The import didn't start").waitFor();
  await page.getByText("An import is already running. Wait for it to finish first.").waitFor();
  await page.getByText("Nothing was copied: the card is as it was.").waitFor();
  await page.screenshot({ path: path.join(artefacts, "import-refused.png") });

  const skipped = called("files_skip");
  assert.equal(skipped.length, 1, "the skipped interiors were set aside first");
  assert.ok(skipped[0].args.fileIndices.length >= 1);
  assert.ok(skipped[0].at < called("import_start")[0].at);
  assert.ok(importBody, "import_start was called");
  assert.deepEqual(Object.keys(importBody), ["selectedIds", "routes", "miscClusterIds", "sourceVolumes", "editFirst"]);
  assert.deepEqual(importBody.selectedIds.slice(0, 1), ["b1"]);
  assert.ok(importBody.selectedIds.includes("b3"));
  assert.ok(importBody.selectedIds.some((id) => id.startsWith("created-")));
  assert.deepEqual(importBody.routes.b1.exterior, { kind: "editor", editor_id: "e1", steps: ["straighten", "tone", "sky", "grass_bare", "grass_colour", "grass_leaves"] });
  assert.equal(importBody.routes.b1.interior.kind, "here");
  assert.equal(importBody.miscClusterIds, null);
  assert.deepEqual(importBody.sourceVolumes, [slot]);
  assert.equal(importBody.editFirst, false);
  const lanes = await page.evaluate(() => JSON.parse(localStorage.getItem("palomex.importedLanes") ?? "{}"));
  assert.equal(lanes.b1.interior, 0, "skipped interiors are recorded as 0");
  // What home shows of the new shoot after a reload: its counts and its picture.
  const recorded = await until("the new shoot's picture recorded", () =>
    page.evaluate((id) => {
      const entry = JSON.parse(localStorage.getItem("palomex.importedLanes") ?? "{}")[id];
      return entry?.thumb?.startsWith("data:image/jpeg") ? entry : null;
    }, madeId),
  );
  assert.equal(recorded.aerial + recorded.interior + recorded.exterior, 2, JSON.stringify(recorded));

  await page.getByRole("button", { name: "Back" }).click();
  await until("idle after Back", async () => (await page.locator('.panel[data-view="idle"]').count()) === 1);

  // The shoot booked from the page reached the service with the group's place.
  const received = await (await fakeControl("/__fake/requests")).json();
  const booked = received.filter((r) => r.method === "POST" && r.path === "/api/external/bookings");
  assert.equal(booked.length, 1, JSON.stringify(received.map((r) => `${r.method} ${r.path}`)));
  assert.match(booked[0].body, /31 Harbor View Rd/);

  // The card scanned again, its exteriors for an editor; then the service goes down. The import,
  // this time the program's own, asks the service for the editors before it copies anything, and
  // says it stopped, and why.
  await page.unroute("**/invoke/import_start*");
  // Home lists no shoots of that week, so it is the card picker, with the card still in.
  await page.locator(`.source[data-source="${slot}"] .source-choose`).click();
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 90_000 });
  await row("b1").locator('.route-row[data-category="exterior"] select').selectOption("editor:e1");
  await page.getByText(/exteriors? to Dana/).waitFor();
  await killService(fakePid, fakeOrigin);
  const importsBefore = called("import_start").length;
  await page.getByRole("button", { name: "Start import" }).click();
  await page.getByText("The import stopped").waitFor({ timeout: 30_000 });
  assert.equal(called("import_start").length, importsBefore + 1);
  // The team settings' call passes on the client's plain words, with or without the wording of
  // other calls; the page knows them either way.
  assert.match(await page.locator(".error-message").innerText(), /^Couldn't load your editors from Palomex: (Network error: )?couldn't connect to the server$/);
  await page
    .getByText("Palomex couldn't reach its service, so nothing was copied and the card is as it was. Check the internet connection, then import the card again.")
    .waitFor();
  assert.equal(await page.getByText(/already copied|copied before|different card|127\.0\.0\.1|\bport\b/).count(), 0);
  await page.screenshot({ path: path.join(artefacts, "import-service-down.png") });
  assert.deepEqual(pageErrors, []);
  console.log(`page flow passed: ${calls.length} commands`);
});
