// The first run in a real browser against the real palomex program's browser shell and the
// fake service: sign-in through the browser (the sign-in link handed over by a second launch,
// as the desktop does with a palomexhq:// link), sign-out, sign-in with e-mail and password,
// the Dropbox setup, the Lightroom step, home, and preferences with a folder changed, the
// optional switches, editing on this Mac taken over from another Mac, and the removal
// question. A screenshot of each screen is kept.
//
// Environment: PALOMEX_ADDRESS (the shell's address with its token), PALOMEX_ARTEFACTS (a
// folder for the screenshots), PALOMEX_PROGRAM (the program, for the second launch, which
// inherits this environment), PALOMEX_OPENED (the file the desktop's opener writes the page
// it was given to), PALOMEX_HOME_DROPBOX (the folder the Dropbox app syncs),
// PALOMEX_OTHER_FOLDER and PALOMEX_IMPORT_FOLDER (two more folders to choose) and
// PALOMEX_FAKE_ORIGIN and PALOMEX_FAKE_TOKEN (the fake service and its control token; it is told
// to accept the sign-in code after refusing it).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { fakeControl, inBrowser, required, sleep, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const artefacts = required("PALOMEX_ARTEFACTS");
const program = required("PALOMEX_PROGRAM");
const opened = required("PALOMEX_OPENED");
const dropbox = required("PALOMEX_HOME_DROPBOX");
const other = required("PALOMEX_OTHER_FOLDER");
const imports = required("PALOMEX_IMPORT_FOLDER");
const fakeOrigin = required("PALOMEX_FAKE_ORIGIN");
const noBrowser = required("PALOMEX_NO_BROWSER");

await inBrowser(artefacts, "setup-failure.png", async (page, { called, waitCall, answerOf, shot, pageErrors }) => {
  // Hidden from assistive technology once it has gone, so found by its class.
  const dial = page.locator(".setup-dial");
  const dialSays = (label) => until(`the dial at "${label}"`, async () => (await dial.getAttribute("aria-label")) === label && (await dial.getAttribute("aria-hidden")) === "false");
  const view = (kind) => until(`the ${kind} view`, async () => (await page.locator(`.panel[data-view="${kind}"]`).count()) === 1);

  await page.goto(address);
  await page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
  await page.getByText("Uses your Palomex account").waitFor();
  await dialSays("Setup, step 1 of 4: Sign in");
  await sleep(1000);
  await shot("sign-in-browser.png");
  // The service's page, opened by the program; the link it sends back comes to the running
  // program through a second launch.
  const browserSignIn = async () => {
    fs.rmSync(opened, { force: true });
    await page.getByRole("button", { name: "Sign in with your browser" }).click();
    await page.getByRole("button", { name: "Waiting for your browser…" }).waitFor();
    await page.getByText("Finish in the browser tab that just opened. Palomex picks it up from there.").waitFor();
    await shot("sign-in-waiting.png");
    const signInPage = await until("the sign-in page opened", () => fs.existsSync(opened) && fs.readFileSync(opened, "utf8"));
    const state = new URL(signInPage).searchParams.get("state");
    assert.ok(state, `a state in ${signInPage}`);
    assert.equal(new URL(signInPage).pathname, "/desktop/signin");
    const second = spawnSync(program, [`palomexhq://signin?code=one-time&state=${state}`], { env: process.env, timeout: 20_000, encoding: "utf8" });
    assert.equal(second.status, 0, `the second launch handed the link over: ${second.stderr}`);
  };

  // The first time no browser opens (the desktop's opener finds none and says so by its
  // status): the page says so and gives the address to open by hand, beside the e-mail and
  // password choice. Opened by hand, the page's link comes back to the program.
  fs.writeFileSync(noBrowser, "");
  await page.getByRole("button", { name: "Sign in with your browser" }).click();
  await page.getByText("Couldn’t open your browser.").waitFor();
  const byHand = page.getByRole("textbox", { name: "Sign-in address" });
  const handAddress = await byHand.inputValue();
  assert.equal(new URL(handAddress).pathname, "/desktop/signin", handAddress);
  assert.equal(new URL(handAddress).origin, fakeOrigin);
  assert.equal(await page.getByText("Finish in the browser tab").count(), 0);
  await page.getByRole("button", { name: "Use email and password instead" }).waitFor();
  await shot("sign-in-no-browser.png");
  fs.rmSync(noBrowser);

  // Opened by hand, the service turns the code down: the sentence is shown.
  const handed = spawnSync(program, [`palomexhq://signin?code=one-time&state=${new URL(handAddress).searchParams.get("state")}`], { env: process.env, timeout: 20_000, encoding: "utf8" });
  assert.equal(handed.status, 0, `the second launch handed the link over: ${handed.stderr}`);
  await page.getByText("expired code").waitFor();

  // The first time through the browser the service turns the code down too: the waiting ends
  // with its sentence.
  await browserSignIn();
  await page.getByRole("alert").waitFor();
  await page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
  assert.equal(await page.getByText("Finish in the browser tab").count(), 0);
  await shot("sign-in-refused.png");
  const answer = await fakeControl("/__fake/answer", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ method: "POST", path: "/api/desktop/signin/exchange", status: 200, json: { apiKey: "browser-key", email: "browser@example.com" } }),
  });
  assert.equal(answer.ok, true);

  // The second time it signs in.
  await browserSignIn();

  // Signed in: the one-time Dropbox setup, with the folder the Dropbox app syncs offered.
  await page.getByRole("heading", { name: "Confirm your Dropbox folder" }).waitFor();
  await dialSays("Setup, step 2 of 4: Dropbox");
  await page.getByText(dropbox, { exact: true }).waitFor();
  await page.getByRole("img", { name: "Your Dropbox app syncs this folder" }).waitFor();
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menu").getByText("browser@example.com").waitFor();
  await shot("dropbox-setup-menu.png");

  // Sign out, then in again with e-mail and password.
  await page.getByRole("menuitem", { name: "Sign out" }).click();
  await view("login");
  await page.getByRole("button", { name: "Use email and password instead" }).click();
  const email = page.getByPlaceholder("Email");
  await until("the e-mail field focused", () => email.evaluate((input) => document.activeElement === input));
  const signIn = page.getByRole("button", { name: "Sign In", exact: true });
  assert.equal(await signIn.isDisabled(), true, "Sign In waits for both fields");
  await email.fill("photographer@example.com");
  assert.equal(await signIn.isDisabled(), true, "Sign In waits for the password");
  await page.getByPlaceholder("Password").fill("pw");
  await until("Sign In enabled", async () => !(await signIn.isDisabled()));
  // The button fades in as it is enabled.
  await sleep(300);
  await shot("sign-in-form.png");
  await signIn.click();
  const login = await waitCall("auth_login");
  assert.deepEqual(login.args, { email: "photographer@example.com", password: "pw" });

  await page.getByRole("heading", { name: "Confirm your Dropbox folder" }).waitFor();
  // The dial turns to its step in 0.9 s.
  await sleep(1000);
  await shot("dropbox-setup.png");
  await page.getByRole("button", { name: "Use this folder" }).click();
  const stored = await until("the Dropbox folder stored", () => called("config_set").find((c) => c.args.key === "dropboxRoot"));
  assert.deepEqual(stored.args, { key: "dropboxRoot", value: dropbox });

  // The Lightroom step, when the plug-in's status calls for it; it is put off.
  await waitCall("lr_plugin_status");
  const status = await answerOf(called("lr_plugin_status")[0]);
  if (status.status === 200 && ["missing", "conflict", "failed"].includes(status.body?.state)) {
    await page.locator('[data-setup="lightroom"]').waitFor();
    await dialSays("Setup, step 3 of 4: Lightroom");
    await sleep(1000);
    await shot("lightroom-setup.png");
    if (status.body.state === "missing" && status.body.lightroomInstalled !== true) {
      // Nothing to install here: the step says the editing tools edit, and its one button goes
      // on (the other flows put the step off with "Later").
      await page.getByText("Palomex edits with its own editing tools on this computer, so you can skip this step.").waitFor();
      assert.equal(await page.getByText(/Get Lightroom/).count(), 0);
      // Palomex's own mark, not Lightroom's badge, over a step that needs no Lightroom.
      assert.equal(await page.locator('[data-setup="lightroom"] .lightroom-badge').count(), 0);
      await page.locator('[data-setup="lightroom"] .tools-badge .mark').waitFor();
      // Nothing to put off either: "Later" beside "Continue" would promise a step still to come.
      assert.equal(await page.getByRole("button", { name: "Later" }).count(), 0);
      await page.getByRole("button", { name: "Continue", exact: true }).click();
    } else {
      await page.getByRole("button", { name: "Later" }).click();
    }
  } else {
    // No installation run has given the plug-in a state yet, or this build has no such
    // command: the step is not shown.
    const blank = status.status === 200 && status.body?.state === "";
    const unknown = status.status === 400 && /not found/.test(String(status.body));
    assert.ok(blank || unknown, `lr_plugin_status answered ${JSON.stringify(status)}`);
  }
  await page.getByText("Waiting for media").waitFor();
  // The program runs from the build tree, not from an installer's folder: no move is offered.
  assert.equal(called("app_location").length, 1);
  assert.equal(await page.getByText("Move Palomex to Applications").count(), 0);
  // The dial takes its leave and goes.
  await until("the dial hidden", async () => (await dial.getAttribute("aria-hidden")) === "true", 5000);
  await shot("home-after-setup.png");

  // Preferences.
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Preferences" }).click();
  await page.getByRole("heading", { name: "Preferences" }).waitFor();
  const dropboxSection = page.getByRole("region", { name: "Dropbox folder" });
  await dropboxSection.getByText(dropbox, { exact: true }).waitFor();
  await dropboxSection.getByRole("img", { name: "Set" }).waitFor();
  await page.getByText("Save RAW photos and videos here").waitFor();
  await waitCall("autostart_enabled");
  await shot("preferences.png");

  // The Dropbox folder changed. This shell has no folder dialog, so the page asks for the
  // path to be typed, under the shell's own sentence.
  await dropboxSection.getByRole("button", { name: "Change" }).click();
  const typed = dropboxSection.getByRole("textbox", { name: "Dropbox folder" });
  await typed.waitFor();
  await dropboxSection.getByText("There is no folder dialog here. Type the folder's path instead.").waitFor();
  await typed.fill(other);
  await dropboxSection.getByRole("button", { name: "Save", exact: true }).click();
  await dropboxSection.getByText(other, { exact: true }).waitFor();
  const changed = called("config_set").at(-1);
  assert.deepEqual(changed.args, { key: "dropboxRoot", value: other });
  // It is not the folder the Dropbox app syncs: that one is offered back.
  await dropboxSection.getByText("Dropbox syncs").waitFor();
  assert.match(await page.getByRole("region", { name: "Dropbox folder" }).getAttribute("class"), /highlighted/);
  await shot("preferences-folder-changed.png");
  await dropboxSection.getByRole("button", { name: "Use it" }).click();
  await dropboxSection.getByRole("img", { name: "Set" }).waitFor();
  assert.deepEqual(called("config_set").at(-1).args, { key: "dropboxRoot", value: dropbox });

  // The import folder: a typed path that names no folder is refused, then one that does is
  // taken, and its label breaks only between folder names; then back to Dropbox.
  await dropboxSection.getByRole("button", { name: "Save elsewhere" }).click();
  const importField = dropboxSection.getByRole("textbox", { name: "Import folder" });
  await importField.fill(`${imports}-typo`);
  await dropboxSection.getByRole("button", { name: "Save", exact: true }).click();
  await dropboxSection.getByText("That folder doesn't exist. Create it first, or choose one that does.").waitFor();
  await page.getByText("Save RAW photos and videos here").waitFor();
  await shot("preferences-folder-missing.png");
  await importField.fill(imports);
  await dropboxSection.getByRole("button", { name: "Save", exact: true }).click();
  const lastTwo = imports.split("/").filter(Boolean).slice(-2).join("/");
  await dropboxSection.getByText(`Save RAW photos and videos to ${lastTwo}`).waitFor();
  assert.deepEqual(called("config_set").at(-1).args, { key: "importRoot", value: imports });
  const cutNames = await page.evaluate(() =>
    [...document.querySelectorAll(".pref-folder .path")].flatMap((path) =>
      [...path.childNodes]
        .filter((node) => node.nodeType === Node.TEXT_NODE && node.textContent !== "/")
        .filter((node) => {
          const range = document.createRange();
          range.selectNodeContents(node);
          return range.getClientRects().length > 1;
        })
        .map((node) => node.textContent),
    ),
  );
  assert.deepEqual(cutNames, [], "no folder's name is cut across lines");
  await shot("preferences-import-folder.png");
  await dropboxSection.getByRole("button", { name: "Use Dropbox" }).click();
  await page.getByText("Save RAW photos and videos here").waitFor();
  assert.deepEqual(called("config_set").at(-1).args, { key: "importRoot", value: "" });

  // Start at login and eject after import.
  const loginItem = page.getByRole("switch", { name: "Start at login" });
  const loginWas = (await loginItem.getAttribute("aria-checked")) === "true";
  await loginItem.click();
  const autostart = await waitCall("set_autostart");
  assert.deepEqual(autostart.args, { enabled: !loginWas });
  assert.deepEqual(await answerOf(autostart), { status: 200, body: !loginWas });
  await until("the switch follows the login item", async () => (await loginItem.getAttribute("aria-checked")) === String(!loginWas));
  const eject = page.getByRole("switch", { name: "Eject card when done" });
  assert.equal(await eject.getAttribute("aria-checked"), "true");
  await eject.click();
  await until("eject switched off", async () => (await eject.getAttribute("aria-checked")) === "false");
  assert.deepEqual(called("config_set").at(-1).args, { key: "ejectAfterImport", value: false });

  // Editing on this Mac, while another Mac holds the role: it says so and offers to move it.
  const editing = page.getByRole("switch", { name: "Edit on this computer" });
  await editing.click();
  assert.deepEqual((await waitCall("automation_enable")).args, { takeover: false });
  await page.getByText("On for Studio Mac").waitFor();
  assert.equal(await editing.getAttribute("aria-checked"), "false");
  const moveHere = page.getByRole("button", { name: "Move here" });
  assert.equal(await moveHere.getAttribute("title"), "Turns it off on Studio Mac");
  await page.getByText("On for Studio Mac").scrollIntoViewIfNeeded();
  await shot("preferences-held-elsewhere.png");
  await moveHere.click();
  assert.deepEqual((await waitCall("automation_enable", 2)).args, { takeover: true });
  await until("editing on", async () => (await editing.getAttribute("aria-checked")) === "true");
  // Without Lightroom the switches say what the editing tools do here, with no Lr or Ps badge.
  const lightroom = status.status === 200 && status.body?.lightroomInstalled === true;
  const names = lightroom
    ? { editing: "Lightroom Editing", qc: "Lightroom Post-Editor QC", sky: "Photoshop Sky Replacement" }
    : { editing: "Editing", qc: "Post-editor QC", sky: "Sky replacement" };
  const toggle = (name) => page.getByRole("switch", { name, exact: true });
  await toggle(names.editing).waitFor();
  await toggle(names.qc).waitFor();
  await toggle(names.sky).waitFor();
  assert.equal(await page.locator(".edit-here .pref-tag").count(), lightroom ? 3 : 0);
  await waitCall("qc_status");
  await toggle(names.sky).scrollIntoViewIfNeeded();
  await shot("preferences-editing-on.png");
  await toggle(names.sky).click();
  await until("sky replacement off", async () => (await toggle(names.sky).getAttribute("aria-checked")) === "false");
  assert.deepEqual(called("config_set").at(-1).args, { key: "skyReplacementEnabled", value: false });
  await editing.click();
  await waitCall("automation_disable");
  await until("editing off", async () => (await editing.getAttribute("aria-checked")) === "false");
  assert.equal(await toggle(names.editing).count(), 0);

  // The removal question, answered "Keep Palomex".
  // The running version, from the updater's status.
  await page.getByText(/^Palomex \d+\.\d+/).waitFor();
  assert.ok(called("update_status").length >= 1);
  await page.getByRole("button", { name: "Remove Palomex…" }).click();
  const question = page.getByRole("dialog", { name: "Remove Palomex from this computer?" });
  // No plug-in was installed here, so the question names none.
  await question.getByText("This removes the app and its login item.", { exact: false }).waitFor();
  assert.equal(await question.getByText(/plug-?in/i).count(), 0);
  await shot("preferences-remove.png");
  await question.getByRole("button", { name: "Keep Palomex" }).click();
  await question.waitFor({ state: "detached" });
  assert.equal(called("app_uninstall").length, 0);

  await page.getByRole("button", { name: "Back" }).click();
  await page.getByText("Waiting for media").waitFor();
  assert.deepEqual(pageErrors, []);
  console.log("setup flow passed");
});
