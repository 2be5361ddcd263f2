// A shoot's queued work in a real browser against the real palomex program and the fake
// service. Last week's shoot is edited and waits in the service's publish queue; the shoot of
// two days ago failed its editing and its sky. With editing on this computer off, nothing
// says a turn is coming; the failed run is tried again from its row, and its row then says
// what holds it back. Editing switched on, the publish queue exports and delivers last week's
// shoot, and its row says so, also 30 seconds later and after a reload, without offering the
// delivery again.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import { inBrowser, required, sleep, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const artefacts = required("PALOMEX_ARTEFACTS");

const held = (what) => `Nothing runs until ${what} is switched on in Preferences`;
const DELIVERED = "2 photos delivered to the client";

await inBrowser(artefacts, "work-failure.png", async (page, { called, waitCall, answerOf, shot, pageErrors }) => {
  const row = (id) => page.locator(`article.shoot-card[data-booking="${id}"]`);
  const pill = (id) => row(id).locator(".state-pill");
  await page.goto(address);

  // The failed run leads its row, with its sentence, a way to try it again and its log; the sky
  // that failed before it keeps its own log. The service's failed job of it is no turn.
  await pill("b6").getByText("Editing failed", { exact: true }).waitFor({ timeout: 30_000 });
  const runButtons = row("b6").locator('.job-buttons[data-job="run-b6"]');
  await runButtons.getByRole("button", { name: "Try again" }).waitFor();
  await runButtons.getByRole("button", { name: "Show the log" }).waitFor();
  const sky = row("b6").locator('.job-failure.other[data-job="sky-render-9"]');
  await sky.getByText("The sky script failed").waitFor();
  await sky.getByRole("button", { name: "Show the log" }).waitFor();
  assert.equal(await sky.getByRole("button", { name: "Try again" }).count(), 0, "the sky's failure can't be tried again");
  const failedText = await row("b6").innerText();
  assert.doesNotMatch(failedText, /Processing next|Queued|in the queue/, failedText);
  // Last week's shoot: edited, not delivered.
  await pill("b5").getByText("Edited", { exact: true }).waitFor();
  await row("b5").getByRole("button", { name: /^Export and deliver/ }).waitFor({ timeout: 30_000 });
  await shot("work-01-held.png");

  await sky.getByRole("button", { name: "Show the log" }).click();
  assert.deepEqual((await waitCall("jobs_open_log")).args, { id: "sky-render-9" });

  // Tried again: the shoot goes back to the service's queue, and its row says the work waits,
  // and for what; the failure it replaced offers no second try.
  await runButtons.getByRole("button", { name: "Try again" }).click();
  const retry = await waitCall("jobs_retry");
  assert.deepEqual(retry.args, { id: "run-b6" });
  assert.equal((await answerOf(retry)).status, 200);
  await pill("b6").getByText("Queued", { exact: true }).waitFor({ timeout: 30_000 });
  await row("b6").getByText(held("Edit on this computer")).waitFor();
  assert.equal(await row("b6").getByRole("button", { name: "Try again" }).count(), 0);
  assert.equal(await row("b6").getByText("Processing next").count(), 0);
  await sky.getByText("The sky script failed").waitFor();
  await shot("work-02-tried-again.png");

  // Editing switched on here; its Editing tool stays off, and the queued shoot says that.
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: /Preferences/ }).click();
  await page.getByRole("switch", { name: "Edit on this computer", exact: true }).click();
  await waitCall("automation_enable");
  await until("editing on", async () => (await page.getByRole("switch", { name: "Edit on this computer", exact: true }).getAttribute("aria-checked")) === "true");
  assert.equal(await page.getByRole("switch", { name: "Editing", exact: true }).getAttribute("aria-checked"), "false");
  await page.getByRole("button", { name: "Back" }).click();
  await row("b6").getByText(held("Editing")).waitFor({ timeout: 30_000 });

  // The publish queue's export and delivery of last week's shoot, said on its row.
  const deliveredRow = async () => {
    await pill("b5").getByText("Delivered", { exact: true }).waitFor({ timeout: 90_000 });
    await row("b5").getByText(DELIVERED).first().waitFor();
    await row("b5").getByRole("button", { name: "Export again" }).waitFor();
    assert.equal(await row("b5").getByRole("button", { name: /Export and deliver|^Deliver/ }).count(), 0);
    const text = await row("b5").innerText();
    assert.doesNotMatch(text, /Export failed|Couldn't/, text);
  };
  await deliveredRow();
  const delivered = await page.evaluate(async () => {
    const token = new URLSearchParams(window.location.search).get("token") ?? "";
    const answer = await fetch("/invoke/jobs_list", { method: "POST", headers: { "Content-Type": "application/json", "X-Palomex-Token": token }, body: "{}" });
    return (await answer.json()).find((j) => j.id === "publish-pub-21");
  });
  assert.equal(delivered?.status, "done", JSON.stringify(delivered));
  assert.equal(delivered?.summary, DELIVERED);
  await shot("work-03-delivered.png");

  // Half a minute on, and after a reload, the row says the same.
  await sleep(30_000);
  await deliveredRow();
  await shot("work-04-delivered-later.png");
  await page.reload();
  await deliveredRow();
  await row("b6").getByText(held("Editing")).waitFor({ timeout: 30_000 });
  await shot("work-05-delivered-reloaded.png");
  assert.equal(called("qc_deliver_shoot").length, 0, "nothing was delivered from the page");
  assert.deepEqual(pageErrors, []);
  console.log("evening work passed");
});
