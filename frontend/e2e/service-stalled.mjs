// Home and preferences in a real browser against the real palomex program while the service
// stops answering: its process is stopped, so connections are still taken but nothing comes
// back. Within seconds home says the shoots couldn't be had and keeps the list it showed;
// preferences, opened afresh, show every setting as it is set; once the service answers again,
// the notice goes.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_FAKE_PID (the fake service), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import { inBrowser, required, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const fakePid = Number(required("PALOMEX_FAKE_PID"));
const artefacts = required("PALOMEX_ARTEFACTS");

const KEPT = "Couldn't reach your shoots just now. This list is what it was.";

await inBrowser(artefacts, "service-stalled-failure.png", async (page, { shot, pageErrors }) => {
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);
  await page.goto(address);
  await row("b1").getByText("12 Oak St").waitFor({ timeout: 30_000 });
  await row("b3").getByText("7 Birch Ct").waitFor();
  await shot("stalled-01-home.png");

  process.kill(fakePid, "SIGSTOP");
  try {
    // The page asks again when it gets the focus; the service takes the question and says
    // nothing. Home says so in seconds, over the shoots it knew.
    const asked = Date.now();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByText(KEPT).waitFor({ timeout: 45_000 });
    const waited = (Date.now() - asked) / 1000;
    assert.ok(waited < 40, `${waited} s before home said the service isn't answering`);
    await row("b1").getByText("12 Oak St").waitFor();
    await row("b3").getByText("7 Birch Ct").waitFor();
    await shot("stalled-02-home-kept.png");

    // Preferences opened afresh while the service is still silent: every setting, each as it
    // is set, and none shown in a state it is not in.
    const url = new URL(address);
    url.searchParams.set("settings", "");
    await page.goto(url.toString());
    await page.getByRole("heading", { name: "Preferences" }).waitFor();
    const checked = (label) => page.getByRole("switch", { name: label, exact: true }).getAttribute("aria-checked");
    await page.getByRole("switch", { name: "Edit on this computer", exact: true }).waitFor({ timeout: 15_000 });
    assert.equal(await checked("Edit on this computer"), "true");
    assert.equal(await checked("Eject card when done"), "false");
    await page.getByRole("switch", { name: "Start at login", exact: true }).waitFor({ timeout: 15_000 });
    assert.equal(await checked("Start at login"), "true");
    await page.getByRole("region", { name: "Dropbox folder" }).waitFor();
    assert.equal(await page.getByText("Reading the settings…").count(), 0);
    await shot("stalled-03-preferences.png");
  } finally {
    process.kill(fakePid, "SIGCONT");
  }

  // Answering again, the service's shoots come back and the notice goes.
  await page.getByRole("button", { name: "Back" }).click();
  await until("the notice gone", async () => {
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    return (await page.getByText(KEPT).count()) === 0 && (await row("b1").count()) === 1;
  }, 60_000);
  await shot("stalled-04-home-again.png");
  assert.deepEqual(pageErrors, []);
  console.log("service stalled passed");
});
