// The card picker in a real browser against the real palomex program: with no shoots booked
// the home screen lists the attached card, and an eject the program refuses shows its reason
// on that card's row, which stays.
//
// Environment: PALOMEX_ADDRESS, PALOMEX_CARD (a card folder under the mount root, there
// before the page opens), PALOMEX_ARTEFACTS.
import assert from "node:assert/strict";
import path from "node:path";
import { inBrowser, pastLightroomStep, required, signInWithPassword, until } from "./browser.mjs";

const address = required("PALOMEX_ADDRESS");
const card = required("PALOMEX_CARD");
const artefacts = required("PALOMEX_ARTEFACTS");

await inBrowser(
  artefacts,
  "picker-failure.png",
  async (page, { called, waitCall, shot, pageErrors }) => {
    await page.goto(address);
    await signInWithPassword(page);
    await page.getByRole("button", { name: "Use this folder" }).click();
    await pastLightroomStep(page);
    const name = path.basename(card);
    await page.getByRole("heading", { name: "1 card detected" }).waitFor();
    const source = page.locator(`.source[data-source="${card}"]`);
    await source.getByText(name, { exact: true }).waitFor();
    await source.getByText(card, { exact: true }).waitFor();
    await shot("picker.png");

    await page.getByRole("button", { name: `Eject ${name}` }).click();
    assert.deepEqual((await waitCall("eject_volume")).args, { path: card });
    await source.locator(".source-failure").filter({ hasText: "That isn't a card this app can eject" }).waitFor();
    await until("the row's eject button back", () => source.getByRole("button", { name: `Eject ${name}` }).isEnabled());
    assert.equal(await page.locator(".source").count(), 1, "the card's row stays");
    assert.equal(called("scan_start").length, 0);
    await shot("picker-eject-refused.png");
    assert.deepEqual(pageErrors, []);
    console.log("eject flow passed");
  },
);
