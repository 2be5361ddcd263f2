// The demo's first day past the card, in a real browser: its first screens as the demo has them
// (the sign-in, the set-up, the notice that the sign-in lasts this run only, none of which comes
// back after a reload or a second sign-in), editing on this computer switched on, the queued
// in-house, sky and publishing work run to its end by the real editing tools, and what it made
// seen as pictures: the shoot's row, "View collection" with the new sky beside the photo it was
// made from, and Preferences' Recent. Nothing on the way names what this computer doesn't have.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_DEMO_EMAIL and PALOMEX_DEMO_PASSWORD (as the demo printed
// them), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import { inBrowser, invokeCommand, required, sleep, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const email = required("PALOMEX_DEMO_EMAIL");
const password = required("PALOMEX_DEMO_PASSWORD");
const artefacts = required("PALOMEX_ARTEFACTS");

// Words of things this computer has none of, and programmer text.
const ELSEWHERE = [/\bMac\b/, /in Lightroom/, /Lightroom plugin/, /Failed to fetch/, /fused 0 of 0/, /mkdir/, /gnome-keyring/i, /sync automatically/];

async function saysNothingOfElsewhere(page, where) {
  const text = await page.locator("body").innerText();
  for (const words of ELSEWHERE) assert.doesNotMatch(text, words, `${where}:\n${text}`);
}

// As many pictures as asked for, each loaded with pixels.
async function loaded(images, count) {
  const sizes = await images.evaluateAll((all) => all.map((img) => (img.complete ? img.naturalWidth : 0)));
  return sizes.length === count && sizes.every((width) => width > 0);
}

await inBrowser(artefacts, "demo-day-failure.png", async (page, { shot, called, waitCall, answerOf, pageErrors }) => {
  const row = page.locator('article.shoot-card[data-booking="b5"]');
  const home = page.locator('.panel[data-view="idle"] .home');
  const lightroomStep = page.locator('[data-setup="lightroom"]');
  const notice = page.locator(".keyring-notice");
  const invoke = (name, args = {}) => invokeCommand(page, name, args);
  const signIn = async () => {
    await page.getByPlaceholder("Email").fill(email);
    await page.getByPlaceholder("Password").fill(password);
    await page.getByRole("button", { name: "Sign In", exact: true }).click();
  };
  const openPreferences = async () => {
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Preferences" }).click();
    await page.getByRole("heading", { name: "Preferences" }).waitFor();
  };
  // After a reload or a sign-in: the session and the plug-in's status have both been answered,
  // so whatever the page would show of them is shown.
  const settled = async () => {
    const sessions = called("auth_session").length;
    const statuses = called("lr_plugin_status").length;
    await home.waitFor();
    await until("the session read again", () => called("auth_session").length > sessions, 20_000).catch(() => undefined);
    await answerOf(called("auth_session").at(-1));
    await until("the plug-in's status read again", () => called("lr_plugin_status").length > statuses, 20_000);
    await answerOf(called("lr_plugin_status").at(-1));
    await sleep(1_500);
  };

  await page.goto(address);
  await page.getByPlaceholder("Email").waitFor();
  await signIn();
  await page.getByRole("button", { name: "Use this folder" }).click();

  // No Lightroom here: the step says nothing is needed, and once gone through it stays gone.
  await lightroomStep.waitFor();
  await shot("demo-day-01-lightroom-step.png");
  await lightroomStep.getByRole("button", { name: "Continue", exact: true }).click();
  await home.waitFor();

  // The demo leaves the keyring out on purpose: the notice says so, and nothing to install.
  await notice.getByText("The demo keeps your sign-in for this run only", { exact: false }).waitFor();
  assert.doesNotMatch(await notice.innerText(), /install|apt|keyring \(/i);
  await shot("demo-day-02-home-keyring-notice.png");
  await notice.getByRole("button", { name: "Got it" }).click();
  await notice.waitFor({ state: "detached" });

  await page.reload();
  await settled();
  assert.equal(await lightroomStep.count(), 0, "the Lightroom step came back after a reload");
  assert.equal(await notice.count(), 0, "the keyring notice came back after a reload");
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Sign out" }).click();
  await page.getByPlaceholder("Email").waitFor();
  await signIn();
  await settled();
  assert.equal(await notice.count(), 0, "the keyring notice came back after signing in again");
  assert.equal(await lightroomStep.count(), 0, "the Lightroom step came back after signing in again");
  await shot("demo-day-03-home-after-reload.png");

  // Editing on this computer: the tools are ready, what they are one click away.
  await openPreferences();
  await page.getByRole("switch", { name: "Edit on this computer" }).click();
  const ready = page.locator(".tools-ready");
  await ready.getByText("Editing tools ready", { exact: true }).waitFor({ timeout: 60_000 });
  assert.equal(await ready.getByText(/Python \d/).count(), 0);
  await ready.getByRole("button", { name: "Versions" }).click();
  await ready.getByText(/Python \d/).waitFor();
  await shot("demo-day-04-preferences-editing-on.png");
  await page.getByRole("button", { name: "Back" }).click();

  // The queued work runs here to its end: the in-house editing, the new sky, the export and its
  // delivery.
  await until(
    "the queued work done",
    async () => {
      const jobs = (await invoke("jobs_list")).body;
      const done = (kind) => Array.isArray(jobs) && jobs.some((j) => j.kind === kind && j.status === "done" && j.shoot.startsWith("21 Bay Rd"));
      return done("editing") && done("skies") && done("publishing");
    },
    300_000,
  );
  await row.getByRole("button", { name: "View collection" }).waitFor({ timeout: 30_000 });

  // The row's picture is an edited one, drawn.
  const thumb = row.locator(".shoot-thumb img");
  await until("the row's edited picture", async () => (await thumb.count()) === 1 && (await thumb.getAttribute("src"))?.startsWith("blob:") && (await loaded(thumb, 1)), 30_000);
  await shot("demo-day-05-home-work-done.png");
  await saysNothingOfElsewhere(page, "home with the work done");

  // The collection in the page: the new sky beside the photo it was made from, then the photos.
  await row.getByRole("button", { name: "View collection" }).click();
  const view = page.getByRole("dialog", { name: /^21 Bay Rd/ });
  await view.waitFor();
  const pair = view.locator(".sky-pair").first();
  await pair.waitFor({ timeout: 30_000 });
  assert.equal(await pair.locator('[data-kind="sky"]').getAttribute("data-name"), "IMG_0101_SKY.jpg");
  await pair.getByText("Before", { exact: true }).waitFor();
  await pair.getByText("New sky", { exact: true }).waitFor();
  await until("the new sky and its original drawn", () => loaded(pair.locator("img"), 2), 120_000);
  const photos = view.getByRole("region", { name: "Photos" });
  const inCollection = await photos.locator("figure").count();
  assert.ok(inCollection >= 3, `${inCollection} photos in the collection`);
  await until("the collection's photos drawn", () => loaded(photos.locator("img"), inCollection), 120_000);
  await view.getByText("Fused from a bracket", { exact: true }).first().waitFor();
  await shot("demo-day-06-collection.png");
  await saysNothingOfElsewhere(page, "the collection");
  await view.getByRole("button", { name: "Back" }).click();
  await view.waitFor({ state: "detached" });

  // Recent lists the sky and the export beside the editing run.
  await openPreferences();
  const recent = page.locator(".recent-runs");
  await recent.locator('[data-kind="skies"]').getByText("New sky on IMG_0101").waitFor({ timeout: 30_000 });
  await recent.locator('[data-kind="publishing"]').getByText(/^\d+ photos? (exported|delivered to the client)$/).waitFor();
  await recent.locator('[data-kind="in_house"]').waitFor();
  // The stand-in service answers every queue the switches use.
  assert.equal(await page.getByText(/Can't check/).count(), 0);
  await shot("demo-day-07-preferences-recent.png");
  await saysNothingOfElsewhere(page, "preferences");
  await page.getByRole("button", { name: "Remove Palomex…" }).click();
  const removal = page.getByRole("dialog", { name: "Remove Palomex from this computer?" });
  await removal.getByText("This removes the app and its login item.", { exact: false }).waitFor();
  await shot("demo-day-08-remove-question.png");
  await removal.getByRole("button", { name: "Keep Palomex" }).click();

  assert.deepEqual(pageErrors, []);
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: /Quit Palomex/ }).click();
  await waitCall("quit_app");
  console.log("demo day passed");
});
