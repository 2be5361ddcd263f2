// What every browser flow shares: its settings from the environment, Debian's Chromium on a
// fresh profile, waiting for a condition, and a record of the commands the page sends.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, test, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A request to a control path of the fake service (PALOMEX_FAKE_ORIGIN), which answers only with
// its control token (PALOMEX_FAKE_TOKEN).
export function fakeControl(controlPath, init = {}) {
  return fetch(`${required("PALOMEX_FAKE_ORIGIN")}${controlPath}`, {
    ...init,
    headers: { ...(init.headers ?? {}), "x-fake-control-token": required("PALOMEX_FAKE_TOKEN") },
  });
}

// Takes the fake service down for good, and returns once its port refuses connections: a
// connection made while the killed process is still closing its socket is reset instead, which
// the page words as a broken-off connection, not as a service that can't be reached.
export async function killService(pid, origin) {
  process.kill(pid, "SIGKILL");
  await until("the fake service's port to refuse connections", async () => {
    try {
      await fetch(origin, { signal: AbortSignal.timeout(1_000) });
      return false;
    } catch (error) {
      return error?.cause?.code === "ECONNREFUSED";
    }
  });
}

// Runs `flow(page, tools)` in a fresh browser, a screenshot of the page kept under
// `failureShot` when it throws; the process ends with status 1 then.
export async function inBrowser(artefacts, failureShot, flow) {
  fs.mkdirSync(artefacts, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "palomex-chromium-"));
  // A fresh profile of its own, so nothing of an earlier run or of the machine's user leaks in.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 580, height: 1000 },
    deviceScaleFactor: 1,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  let page;
  try {
    page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));

    // Every command the page sends, with its arguments, the time it left and its answer.
    const calls = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/invoke/")) {
        calls.push({ name: url.pathname.slice("/invoke/".length), args: request.postDataJSON(), at: Date.now(), request });
      }
    });
    const called = (name) => calls.filter((c) => c.name === name);
    const waitCall = (name, count = 1) => until(`${name} call ${count}`, () => called(name).length >= count && called(name)[count - 1]);
    // The answer of a recorded call: its status and its JSON body.
    const answerOf = async (call) => {
      const response = await until(`the answer to ${call.name}`, () => call.request.response());
      return { status: response.status(), body: await response.json().catch(() => null) };
    };
    const shot = (name) => page.screenshot({ path: path.join(artefacts, name) });

    await flow(page, { calls, called, waitCall, answerOf, shot, pageErrors });
  } catch (error) {
    if (page) await page.screenshot({ path: path.join(artefacts, failureShot) }).catch(() => undefined);
    console.error(error);
    process.exitCode = 1;
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// After the Dropbox folder is confirmed: the home screen, or first the one-time Lightroom
// step when the plug-in's status calls for it, which is put off, or gone on from where there
// is no Lightroom and so nothing to put off (`shot` photographs it).
export async function pastLightroomStep(page, shot) {
  const home = page.locator('.panel[data-view="idle"] .home');
  const lightroom = page.locator('[data-setup="lightroom"]');
  await home.or(lightroom).first().waitFor({ timeout: 30_000 });
  if (await lightroom.count()) {
    if (shot) await shot();
    const onward = (await lightroom.getAttribute("data-screen")) === "noLightroom" ? "Continue" : "Later";
    await lightroom.getByRole("button", { name: onward, exact: true }).click();
    await home.waitFor();
  }
}

// A command as the page sends it, through the bridge with the page's token: its status and
// its answer.
export function invokeCommand(page, name, args = {}) {
  return page.evaluate(
    async ([name, args]) => {
      const token = new URLSearchParams(location.search).get("token");
      const response = await fetch(`/invoke/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Palomex-Token": token },
        body: JSON.stringify(args),
      });
      return { status: response.status, body: await response.json() };
    },
    [name, args],
  );
}

// Signs in with e-mail and password (the screen opens on the browser sign-in).
export async function signInWithPassword(page, shot, { email = "photographer@example.com", password = "pw" } = {}) {
  await page.getByRole("button", { name: "Use email and password instead" }).click();
  await page.getByPlaceholder("Email").fill(email);
  await page.getByPlaceholder("Password").fill(password);
  if (shot) await shot();
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
}

// An init script for the page: events of the names given to window.__palomexHold(names) are
// held back from the page until window.__palomexLetGo(); window.__palomexHeld() counts them.
export function holdEvents() {
  const held = [];
  let names = [];
  window.__palomexHold = (list) => (names = list);
  window.__palomexHeld = () => held.length;
  window.__palomexLetGo = () => {
    names = [];
    for (const [deliver, message] of held.splice(0)) deliver(message);
  };
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    set onmessage(deliver) {
      super.onmessage = (message) => {
        let event = "";
        try {
          event = JSON.parse(String(message.data)).event;
        } catch {
          // Not an event of the page's own form.
        }
        if (names.includes(event)) held.push([deliver, message]);
        else deliver(message);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
}
