import { describe, expect, it } from "vitest";
import { collectionSummary, collectionVersion, coverPicture, readListing, sections } from "../src/logic/collection";
import type { Job } from "../src/native/types";

const answer = {
  collection: "21 Bay Rd - Harbor Realty",
  pictures: [
    { index: 0, name: "IMG_0101_fused.tif", kind: "fused", madeFrom: null },
    { index: 1, name: "IMG_0102.jpg", kind: "straightened", madeFrom: null },
    { index: 2, name: "IMG_0101_fused_SKY.jpg", kind: "sky", madeFrom: 0 },
    { index: 3, name: "IMG_0104.JPG", kind: "original", madeFrom: null },
    { index: 4, name: "IMG_0104_SKY.jpg", kind: "sky", madeFrom: 3 },
    { index: 5, name: "IMG_0109_SKY.jpg", kind: "sky", madeFrom: null },
  ],
};

describe("a collection shown in the page", () => {
  it("puts each new sky beside the photo it was made from, and the collection's own photos apart", () => {
    const s = sections(readListing(answer));
    expect(s.photos.map((p) => p.name)).toEqual(["IMG_0101_fused.tif", "IMG_0102.jpg"]);
    expect(s.skies.map((pair) => [pair.original?.name ?? null, pair.sky.name])).toEqual([
      ["IMG_0101_fused.tif", "IMG_0101_fused_SKY.jpg"],
      ["IMG_0104.JPG", "IMG_0104_SKY.jpg"],
      [null, "IMG_0109_SKY.jpg"],
    ]);
    expect(collectionSummary(s)).toBe("2 photos · 3 new skies");
    expect(collectionSummary(sections(readListing({ pictures: [answer.pictures[1]] })))).toBe("1 photo");
  });

  it("keeps only what reads as a picture", () => {
    const listing = readListing({ pictures: [{ index: 0, name: "a.jpg", kind: "video" }, null, { index: "1", name: "b.jpg", kind: "photo" }, { index: 2, name: "c.jpg", kind: "photo" }] });
    expect(listing.pictures).toEqual([{ index: 2, name: "c.jpg", kind: "photo", madeFrom: null }]);
    expect(readListing("nonsense")).toEqual({ collection: "", pictures: [] });
  });

  it("shows a new sky on the shoot's row, else its first edited photo, never an original alone", () => {
    expect(coverPicture(readListing(answer))?.name).toBe("IMG_0101_fused_SKY.jpg");
    expect(coverPicture(readListing({ pictures: answer.pictures.slice(0, 2) }))?.name).toBe("IMG_0101_fused.tif");
    expect(coverPicture(readListing({ pictures: [answer.pictures[3]] }))).toBeNull();
  });

  it("asks again once the shoot's finished work changes, not while it runs", () => {
    const job = (id: string, status: Job["status"], finishedAt: string | null = null): Job => ({ id, shoot: "21 Bay Rd", bookingId: "b5", kind: "skies", status, finishedAt });
    const before = collectionVersion([job("in-house-ih", "done", "t1"), job("sky-render-1", "running")]);
    expect(collectionVersion([job("sky-render-1", "running", null), job("in-house-ih", "done", "t1")])).toBe(before);
    expect(collectionVersion([job("in-house-ih", "done", "t1"), job("sky-render-1", "done", "t2")])).not.toBe(before);
  });
});
