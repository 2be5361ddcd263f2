// The card picker in a real browser against the real palomex program: with no shoots booked
// the home screen lists the attached card, and an eject the program refuses shows its reason
// on that card's row, which stays. The card taken out while it is scanned: home says so, and
// the scan it cut short is not shown. Then the service answers the shoot list with a fault,
// which home words as such, and then it goes down: home, a scan and the sign-in each say so in
// plain words, with advice that fits.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_CARD (a card folder under the mount root, there
// before the page opens), PALOMEX_FAKE_ORIGIN, PALOMEX_FAKE_TOKEN and PALOMEX_FAKE_PID (the fake
// service and its control token; it is told to fail and then ended part-way as a service going
// down), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fakeControl, holdEvents, inBrowser, killService, pastLightroomStep, required, signInWithPassword, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const card = required("PALOMEX_CARD");
const fakeOrigin = required("PALOMEX_FAKE_ORIGIN");
const fakePid = Number(required("PALOMEX_FAKE_PID"));
const artefacts = required("PALOMEX_ARTEFACTS");

await inBrowser(
  artefacts,
  "picker-failure.png",
  async (page, { called, waitCall, shot, pageErrors }) => {
    await page.addInitScript(holdEvents);
    await page.goto(address);
    await signInWithPassword(page);
    await page.getByRole("button", { name: "Use this folder" }).click();
    await pastLightroomStep(page);
    const name = path.basename(card);
    await page.getByRole("heading", { name: "1 card detected" }).waitFor();
    const source = page.locator(`.source[data-source="${card}"]`);
    await source.getByText(name, { exact: true }).waitFor();
    await source.getByText(card, { exact: true }).waitFor();
    // The failed work of a shoot nobody booked is above the picker, not lost for want of a booking.
    const failedRender = page.locator("article.shoot-card").filter({ has: page.locator(".shoot-address", { hasText: "9 Cedar Ln" }) });
    await failedRender.getByText("The sky photo was empty").waitFor();
    await failedRender.locator(".state-pill.state-failed", { hasText: "Sky replacement failed" }).waitFor();
    await shot("picker.png");

    await page.getByRole("button", { name: `Eject ${name}` }).click();
    assert.deepEqual((await waitCall("eject_volume")).args, { path: card });
    await source.locator(".source-failure").filter({ hasText: "That isn't a card this app can eject" }).waitFor();
    await until("the row's eject button back", () => source.getByRole("button", { name: `Eject ${name}` }).isEnabled());
    assert.equal(await page.locator(".source").count(), 1, "the card's row stays");
    assert.equal(called("scan_start").length, 0);
    await shot("picker-eject-refused.png");

    // The card is taken out while it is scanned. The scan's end is held back until the page
    // has heard of the removal; it then finds the page on home, with a word on what happened.
    await page.evaluate(() => window.__palomexHold(["scan:complete", "scan:error"]));
    await source.locator(".source-choose").click();
    assert.deepEqual((await waitCall("scan_start")).args, { volumes: [card], fullScan: false });
    await until("the scan's end held", () => page.evaluate(() => window.__palomexHeld() > 0), 60_000);
    // Out of the mount root: the card is gone, not another one.
    const pulled = path.join(path.dirname(path.dirname(card)), `${name}-pulled`);
    fs.renameSync(card, pulled);
    await page.getByText(`${name} was taken out before its scan finished. Put it back in to scan it again.`).waitFor({ timeout: 20_000 });
    await page.getByText("Waiting for media").waitFor();
    await page.evaluate(() => window.__palomexLetGo());
    await until("the held end delivered", () => page.evaluate(() => window.__palomexHeld() === 0));
    await page.getByText("Waiting for media").waitFor();
    assert.equal(await page.locator('.panel[data-view="idle"]').count(), 1, "the cut-short scan shows nothing");
    await shot("picker-card-removed.png");

    // The service answers the shoot list with a fault: home says so, and not that it can't reach it.
    const told = await fakeControl("/__fake/answer", {
      method: "POST",
      body: JSON.stringify({ method: "GET", path: "/api/external/bookings", status: 500, body: "oops" }),
    });
    assert.equal(told.status, 204);
    await page.reload();
    await pastLightroomStep(page);
    const unreachable = page.locator(".unreachable");
    await unreachable.getByText("The Palomex service had a problem, so your shoots can't be shown.").waitFor({ timeout: 30_000 });
    await unreachable.getByText(/Trying again in \d+ seconds?\./).waitFor();
    assert.doesNotMatch(await unreachable.innerText(), /reach/i);
    await shot("home-service-fault.png");

    // The service goes down. Home has no shoots to show and says why, and when it asks again.
    await killService(fakePid, fakeOrigin);
    await page.reload();
    await pastLightroomStep(page);
    await unreachable.getByText("Can't reach the Palomex service, so your shoots can't be shown.").waitFor({ timeout: 30_000 });
    await unreachable.getByText(/Trying again in \d+ seconds?\./).waitFor();
    await page.getByText("Waiting for media").waitFor();
    await shot("home-service-down.png");

    // The card goes back in: the scan can't fetch the shoots, and says so plainly.
    fs.renameSync(pulled, card);
    await page.locator(".error-view").waitFor({ timeout: 30_000 });
    const failure = await page.locator(".error-message").innerText();
    assert.equal(failure, "Failed to fetch shoots: Network error: couldn't connect to the server");
    await page.getByText("Palomex couldn't reach its service. Check the internet connection, then scan the card again.").waitFor();
    assert.equal(await page.getByText(/different card|127\.0\.0\.1|port/).count(), 0);
    await shot("scan-service-down.png");

    // Signed out, signing in again says the same.
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await signInWithPassword(page);
    // Said once, in plain words: the network library's own words stay in the log.
    await page.getByRole("alert").getByText("Palomex couldn't reach its service. Check the internet connection, then sign in again.").waitFor();
    assert.equal(await page.getByText(/couldn't reach its service/).count(), 1);
    assert.equal(await page.getByText(/Network error|couldn't connect to the server/).count(), 0);
    await shot("sign-in-service-down.png");
    assert.deepEqual(pageErrors, []);
    console.log("eject flow passed");
  },
);
