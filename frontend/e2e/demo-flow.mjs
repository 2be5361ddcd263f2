// The first minutes of `make demo` in a real browser: signing in with what the demo printed,
// the one-time set-up with the demo's own Dropbox folder, home with the demo's booked shoots
// and its queued work, and the card scanned, ready to import. It ends with Quit Palomex from
// the account menu, as a newcomer would.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_DEMO_EMAIL and PALOMEX_DEMO_PASSWORD (as the demo
// printed them), PALOMEX_DEMO_CARD (the demo's card folder), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import { inBrowser, pastLightroomStep, required } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const email = required("PALOMEX_DEMO_EMAIL");
const password = required("PALOMEX_DEMO_PASSWORD");
const card = required("PALOMEX_DEMO_CARD");
const artefacts = required("PALOMEX_ARTEFACTS");

await inBrowser(artefacts, "demo-failure.png", async (page, { waitCall, shot, pageErrors }) => {
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);
  await page.goto(address);

  // The demo's service has no browser sign-in: the page opens on the email and password, says
  // why, and offers no browser button.
  await page.getByPlaceholder("Email").waitFor();
  await page.getByText("The demo's stand-in service has no sign-in through the browser.", { exact: false }).waitFor();
  assert.equal(await page.getByRole("button", { name: /browser/i }).count(), 0);
  await shot("demo-sign-in.png");

  // A mistyped password is refused by the demo's service, and the page says so.
  await page.getByPlaceholder("Email").fill(email);
  await page.getByPlaceholder("Password").fill(`${password}-mistyped`);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  await page.getByRole("alert").first().waitFor();
  await shot("demo-sign-in-refused.png");

  await page.getByPlaceholder("Password").fill(password);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  assert.deepEqual((await waitCall("auth_login", 2)).args, { email, password });
  await page.getByRole("button", { name: "Use this folder" }).click();
  await pastLightroomStep(page);

  // Yesterday's two shoots wait for their photos; tomorrow's is booked.
  for (const id of ["b1", "b2", "b3", "b5"]) await row(id).waitFor();
  await row("b1").getByText("12 Oak St").waitFor();
  await row("b1").getByText("To import", { exact: true }).waitFor();
  await row("b2").getByText("To import", { exact: true }).waitFor();
  await row("b3").getByText("Booked", { exact: true }).waitFor();
  // Last week's shoot has its in-house editing queued at the service, for this computer, whose
  // editing is not switched on yet: the row says so rather than giving it a turn.
  await row("b5").getByText("Nothing runs until Edit on this computer is switched on in Preferences").waitFor();
  assert.equal(await row("b5").getByText("Processing next").count(), 0);
  await shot("demo-home.png");

  // The card in the reader is scanned, and its eight photos are matched to yesterday's shoots.
  await page.getByRole("button", { name: "Scan card", exact: true }).click();
  assert.deepEqual((await waitCall("scan_start")).args.volumes, [card]);
  await page.getByRole("heading", { name: "Card in the reader", exact: true }).waitFor({ timeout: 150_000 });
  await page.getByText("8 photos from 2 shoots").waitFor();
  await page.getByRole("button", { name: "Start import" }).waitFor();
  await shot("demo-review.png");

  assert.deepEqual(pageErrors, []);
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: /Quit Palomex/ }).click();
  await waitCall("quit_app");
  console.log("demo flow passed");
});
