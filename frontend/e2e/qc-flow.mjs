// Photo QC on a folder in a real browser against the real palomex program and its shipped
// run-qc.py, on a machine without Lightroom: a test run of a folder of JPEG photos, then a real one,
// each started through the page's command bridge, followed through the page's events, the job
// list and preferences' recent runs. The preferences card is photographed after each.
//
// Environment: PALOMEX_ADDRESS (the shell's address with its token), PALOMEX_ARTEFACTS (a folder
// for the screenshots), PALOMEX_SHOOT (the folder of JPEG photos: two tilted, one level),
// PALOMEX_TOOLS_MISSING (a file whose presence makes the editing tools' Python lack OpenCV;
// there at the start), PALOMEX_BAD_SHOOT (a folder whose one JPEG can't be read).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { inBrowser, invokeCommand, pastLightroomStep, required, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const artefacts = required("PALOMEX_ARTEFACTS");
const shoot = required("PALOMEX_SHOOT");
const toolsMissing = required("PALOMEX_TOOLS_MISSING");
const badShoot = required("PALOMEX_BAD_SHOOT");

// Every event the page is given, kept for the flow to look at.
function recordEvents() {
  window.__palomexEvents = [];
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    set onmessage(deliver) {
      super.onmessage = (message) => {
        try {
          window.__palomexEvents.push(JSON.parse(String(message.data)));
        } catch {
          // Not an event of the page's own form.
        }
        deliver(message);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
}

// Everything under the folder, by its path inside it: each file's digest, each folder and link
// as what it is, so a folder made (or a file added deep down) shows.
function digests(folder, inside = "") {
  const out = {};
  const entries = fs.readdirSync(path.join(folder, inside), { withFileTypes: true });
  for (const entry of entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    const name = path.join(inside, entry.name);
    const file = path.join(folder, name);
    if (entry.isDirectory()) {
      out[`${name}/`] = "folder";
      Object.assign(out, digests(folder, name));
    } else if (entry.isFile()) {
      out[name] = crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
    } else {
      out[name] = entry.isSymbolicLink() ? `link to ${fs.readlinkSync(file)}` : "other";
    }
  }
  return out;
}

await inBrowser(artefacts, "qc-failure.png", async (page, { shot }) => {
  await page.addInitScript(recordEvents);
  await page.goto(address);
  await pastLightroomStep(page);

  // A command as the page sends it, through the bridge with the page's token.
  const invoke = (name, args) => invokeCommand(page, name, args);
  const events = (name, runId) => page.evaluate(([name, runId]) => window.__palomexEvents.filter((e) => e.event === name && e.payload?.runId === runId), [name, runId]);
  const updates = (id) => page.evaluate((id) => window.__palomexEvents.filter((e) => e.event === "qc:update" && e.payload?.id === id).map((e) => e.payload), id);

  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Preferences" }).click();
  await page.getByRole("heading", { name: "Preferences" }).waitFor();
  await page.getByRole("switch", { name: "Edit on this computer" }).waitFor();

  // Without the package the system's Python lacks, preferences name it and the one command that
  // installs it, and a run is refused with the same words; once it is there the line goes and
  // the tools are shown ready.
  const missingLine = page.getByText("The editing tools need python3-opencv, which isn't installed on this computer.");
  await missingLine.waitFor();
  await page.getByText("sudo apt-get install python3-opencv", { exact: true }).waitFor();
  await shot("qc-preferences-tools-missing.png");
  const refused = await invoke("qc_run_folder", { folder: shoot, dryRun: true });
  assert.equal(refused.status, 400);
  assert.match(refused.body, /python3-opencv, which isn't installed on this computer\. To install it: sudo apt-get install python3-opencv$/);
  fs.rmSync(toolsMissing);
  await until("the missing package's line gone", async () => (await missingLine.count()) === 0, 30_000);
  // "Ready", with what the tools are one click away.
  const ready = page.locator(".tools-ready");
  await ready.getByText("Editing tools ready", { exact: true }).waitFor({ timeout: 30_000 });
  assert.equal(await ready.getByText(/Python \d/).count(), 0);
  await ready.getByRole("button", { name: "Versions" }).click();
  await ready.getByText(/^Python \d[^ ]* · OpenCV \d/).waitFor();

  // Runs one pass on the folder and answers its finished record from qc_status.
  const pass = async (dryRun) => {
    const started = await invoke("qc_run_folder", { folder: shoot, dryRun });
    assert.equal(started.status, 200, JSON.stringify(started));
    const id = started.body;
    assert.equal(typeof id, "string");
    await until(`run ${id} done`, async () => (await updates(id)).some((run) => run.status !== "running"), 120_000);
    const finished = (await updates(id)).at(-1);
    assert.equal(finished.status, "done", JSON.stringify(finished));
    // The script's lines reached the page as they came, and the run's record as it started.
    const lines = (await events("qc:progress", id)).map((e) => e.payload.line);
    assert.ok(lines.includes("[qc] scanned: 3 photos"), lines.join("\n"));
    assert.equal((await updates(id))[0].status, "running");
    const jobs = await invoke("jobs_list", {});
    const job = jobs.body.find((entry) => entry.id === id);
    assert.ok(job, JSON.stringify(jobs.body));
    assert.equal(job.status, "done");
    assert.equal(job.kind, "straightening");
    const status = await invoke("qc_status", {});
    assert.equal(status.body.python.ok, true);
    assert.equal(status.body.scriptsFound, true);
    const recent = status.body.recent.find((run) => run.id === id);
    assert.ok(recent, JSON.stringify(status.body.recent));
    assert.equal(recent.status, "done");
    assert.equal(recent.photos, 3);
    assert.equal(recent.needCorrection, 2);
    return recent;
  };

  const before = digests(shoot);
  const test = await pass(true);
  assert.equal(test.dryRun, true);
  assert.equal(test.corrected, 0);
  assert.deepEqual(digests(shoot), before, "a test run changes nothing on disk");
  const recentRuns = page.locator(".recent-runs");
  await recentRuns.getByText("2 of 3 need it").waitFor({ timeout: 30_000 });
  await recentRuns.getByText("test").waitFor();
  await page.getByRole("switch", { name: "Edit on this computer" }).scrollIntoViewIfNeeded();
  await shot("qc-preferences-test-run.png");

  const real = await pass(false);
  assert.equal(real.dryRun, false);
  assert.equal(real.corrected, 2);
  assert.ok(fs.existsSync(path.join(shoot, "Originals")), "the originals are kept");
  await recentRuns.getByText("2 of 3 straightened").waitFor({ timeout: 30_000 });
  await shot("qc-preferences-straightened.png");

  // A real run that fails: its one photo can't be read. Preferences says so in the script's
  // words without its tag.
  const failedRun = await invoke("qc_run_folder", { folder: badShoot, dryRun: false });
  assert.equal(failedRun.status, 200, JSON.stringify(failedRun));
  await until("the bad run failed", async () => (await updates(failedRun.body)).some((run) => run.status === "failed"), 120_000);
  await recentRuns.getByText("1 of 1 photos couldn't be checked").waitFor({ timeout: 30_000 });

  // Home: the shoots nobody booked whose work failed stay, with what failed in plain words, no
  // exception, no machine path, and "Try again" only where the work can be retried; the one
  // whose work was done is not listed.
  await page.getByRole("button", { name: "Back" }).click();
  const jobRow = (name) => page.locator("article.shoot-card").filter({ has: page.locator(".shoot-address", { hasText: name }) });
  const bay = jobRow("9 Bay Rd");
  await bay.getByText("1 of 1 photos couldn't be checked").waitFor({ timeout: 30_000 });
  // The pill names the work that failed, in the failure's own state.
  await bay.locator(".state-pill.state-failed", { hasText: "Straightening failed" }).waitFor();
  await bay.getByRole("button", { name: "Try again" }).waitFor();
  await bay.getByRole("button", { name: "Show the log" }).waitFor();
  const maple = jobRow("5 Maple Dr");
  await maple.getByText("The sky script failed", { exact: true }).waitFor();
  await maple.locator(".state-pill.state-failed", { hasText: "Sky replacement failed" }).waitFor();
  await maple.getByRole("button", { name: "Show the log" }).waitFor();
  assert.equal(await maple.getByRole("button", { name: "Try again" }).count(), 0, "a sky render is not retried from here");
  const elm = jobRow("3 Elm Rd");
  await elm.getByText("Couldn't write Shoots/3 Elm Rd/Edited/IMG_0042.jpg in the Dropbox folder: No space left on device").waitFor();
  await elm.locator(".state-pill.state-failed", { hasText: "Export failed" }).waitFor();
  assert.equal(await jobRow("8 Pine Ave").count(), 0, "a done group of no booked shoot drops");
  const homeText = await page.locator(".shoot-list").innerText();
  assert.doesNotMatch(homeText, /ZeroDivisionError|\/home\/|\/tmp\/|\[qc\]|Show in Finder/, homeText);
  await shot("qc-home-failed-jobs.png");

  // Mended and tried again from home: the run goes through, and the row goes with the failure.
  fs.copyFileSync(path.join(shoot, "c-level.jpeg"), path.join(badShoot, "a.jpg"));
  await bay.getByRole("button", { name: "Try again" }).click();
  await until("the retried run done", async () => {
    const jobs = (await invoke("jobs_list", {})).body;
    return jobs.some((job) => job.shoot === "9 Bay Rd" && job.status === "done");
  }, 120_000);
  await until("the mended shoot's row gone", async () => (await bay.count()) === 0, 30_000);
  await maple.getByText("The sky script failed", { exact: true }).waitFor();
  console.log("qc flow passed");
});
