import { describe, expect, it } from "vitest";
import { addressToOpenByHand } from "../src/logic/signin";

describe("the sign-in page to open by hand", () => {
  const page = "https://app.palomexhq.com/desktop/signin?state=AbC-_0123456789abcdefghijklmnopqrstuvwxyzAB";
  it.each<[string, string, string | null]>([
    ["no browser opened", `No browser opened. To sign in, open this address in a browser: ${page}`, page],
    ["a loopback service in a test", "No browser opened. To sign in, open this address in a browser: http://127.0.0.1:4100/desktop/signin?state=x_Y-z", "http://127.0.0.1:4100/desktop/signin?state=x_Y-z"],
    ["no randomness", "no randomness: the source ended early", null],
    ["another page", "See https://example.com/help for more", null],
  ])("%s", (_, failure, address) => expect(addressToOpenByHand(failure)).toBe(address));
});
