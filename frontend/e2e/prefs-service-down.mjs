// Preferences in a real browser against the real palomex program while the service is down:
// with editing on this computer, the check of the service's queue failed, and preferences say
// that its work can't be checked and when it is tried again.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_FAKE_ORIGIN and PALOMEX_FAKE_PID (the fake service, whose
// queue failed the check made at the sign-in; it is ended here), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import { inBrowser, killService, required, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const fakeOrigin = required("PALOMEX_FAKE_ORIGIN");
const fakePid = Number(required("PALOMEX_FAKE_PID"));
const artefacts = required("PALOMEX_ARTEFACTS");

await inBrowser(artefacts, "preferences-service-down-failure.png", async (page, { called, answerOf, shot, pageErrors }) => {
  await killService(fakePid, fakeOrigin);
  // Signed in before the page opened: straight to preferences.
  const url = new URL(address);
  url.searchParams.set("settings", "");
  await page.goto(url.toString());
  await page.getByRole("heading", { name: "Preferences" }).waitFor();
  const line = page.locator(".edit-here .pref-problem", { hasText: "can't check the service" });
  // The check has failed already; preferences ask every 10 s.
  await line.waitFor({ timeout: 60_000 });
  const text = await line.innerText();
  const status = await answerOf(called("qc_status").at(-1));
  const retryAt = status.body.queueRetryAt;
  assert.ok(retryAt, JSON.stringify(status.body));
  const when = new Date(retryAt).toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" });
  assert.equal(text, `Palomex can't check the service for shoots to work on right now. It tries again at ${when}.`);
  // Ten minutes after the failed check.
  const inMinutes = (Date.parse(retryAt) - Date.now()) / 60_000;
  assert.ok(inMinutes > 8 && inMinutes <= 10, `${inMinutes} minutes`);
  await until("the switches below it", () => page.getByText("Post-editor QC").isVisible());
  await shot("preferences-service-down.png");
  assert.deepEqual(pageErrors, []);
  console.log("preferences with the service down passed");
});
