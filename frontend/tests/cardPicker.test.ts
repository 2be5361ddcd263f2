import { describe, expect, it } from "vitest";
import { afterListing, initialSelection, pickerHeading, scanButtonText, scanOrder, sourceName, toggled } from "../src/logic/cardPicker";

const CARD = "/media/me/EOS_DIGITAL";
const CARD2 = "/media/me/SONY";
const PHONE = "iphone:00008030-001";

describe("card picker selection", () => {
  it.each([
    [[CARD, PHONE], true, [CARD, PHONE]],
    [[CARD, PHONE], false, [CARD]],
    [[PHONE], false, []],
  ])("at first %j with iPhone import %s selects %j", (sources, on, expected) => {
    expect(initialSelection(sources, on)).toEqual(expected);
  });

  it.each([
    ["a new card joins", [CARD], [CARD, CARD2], [], true, true, [CARD2]],
    ["a new iPhone joins while iPhone import is on", [CARD], [CARD, PHONE], [CARD], true, true, [CARD, PHONE]],
    ["a new iPhone stays out while it is off", [CARD], [CARD, PHONE], [CARD], false, true, [CARD]],
    ["a card left out by hand stays out on the next detection", [CARD, CARD2], [CARD, CARD2, PHONE], [CARD2], false, true, [CARD2]],
    ["a removal keeps only the selected still present", [CARD, CARD2, PHONE], [CARD2, PHONE], [CARD, PHONE], true, false, [PHONE]],
  ])("%s", (_, before, now, selected, on, detected, expected) => {
    expect(afterListing(before, now, selected, on, detected)).toEqual(expected);
  });

  it("toggles, and scans the selected in the order of the list", () => {
    let selected = toggled([CARD, PHONE], CARD);
    expect(selected).toEqual([PHONE]);
    selected = toggled(selected, CARD);
    expect(scanOrder([CARD, CARD2, PHONE], selected)).toEqual([CARD, PHONE]);
  });

  it.each([
    [[CARD], "1 card detected"],
    [[CARD, CARD2], "2 cards detected"],
    [[CARD, PHONE], "1 card + iPhone detected"],
    [[PHONE], "iPhone detected"],
  ])("heading for %j: %s", (sources, heading) => expect(pickerHeading(sources)).toBe(heading));

  it("names a card by its folder and an iPhone as such; a card and an iPhone make two for the home button", () => {
    expect(sourceName(`${CARD}/`)).toBe("EOS_DIGITAL");
    expect(sourceName(PHONE)).toBe("iPhone");
    expect(scanButtonText(1)).toBe("Scan card");
    expect(scanButtonText([CARD, PHONE].length)).toBe("Scan 2 cards");
  });
});
