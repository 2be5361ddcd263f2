import { describe, expect, it } from "vitest";
import { NativeApi } from "../src/native/api";
import { BrowserTransport, CommandFailure, PROGRAM_GONE, type Transport } from "../src/native/transport";

class RecordingTransport implements Transport {
  calls: [string, Record<string, unknown>][] = [];
  sink: (event: string, payload: unknown) => void = () => undefined;
  constructor(private readonly answer: (name: string) => unknown = () => null) {}
  async invoke(name: string, args: Record<string, unknown>) {
    this.calls.push([name, args]);
    const a = this.answer(name);
    if (a instanceof Error) throw a;
    return a;
  }
  connect(sink: (event: string, payload: unknown) => void) {
    this.sink = sink;
  }
}

describe("NativeApi", () => {
  it.each<[string, (api: NativeApi) => Promise<unknown>, [string, Record<string, unknown>]]>([
    ["startScan defaults to a quick scan", (a) => a.startScan(["/media/u/CARD"]), ["scan_start", { volumes: ["/media/u/CARD"], fullScan: false }]],
    ["startImport fills the defaults", (a) => a.startImport({ selectedIds: ["b1"] }),
      ["import_start", { selectedIds: ["b1"], routes: {}, miscClusterIds: null, sourceVolumes: null, editFirst: false }]],
    ["createShoot sends absent places as null", (a) => a.createShoot({ clusterId: "c", address: "1 A St", clientName: "Unassigned", startTime: "t" }),
      ["shoot_create", { clusterId: "c", address: "1 A St", city: null, region: null, postalCode: null, clientName: "Unassigned", startTime: "t" }]],
    ["setService", (a) => a.setService("palomex"), ["config_set", { key: "serviceId", value: "palomex" }]],
    ["qcDeliverShoot requires payment unless told", (a) => a.qcDeliverShoot("b1"), ["qc_deliver_shoot", { bookingId: "b1", expected: null, folder: null, requirePayment: true }]],
  ])("%s", async (_name, call, expected) => {
    const t = new RecordingTransport();
    await call(new NativeApi(t));
    expect(t.calls).toEqual([expected]);
  });

  it("turns thumbnail bytes into a buffer and keeps null", async () => {
    const api = new NativeApi(new RecordingTransport((n) => (n === "thumb_get" ? [255, 216, 255] : null)));
    expect(await api.getThumbnail(3)).toEqual(Uint8Array.from([255, 216, 255]));
    expect(await new NativeApi(new RecordingTransport()).getThumbnail(3)).toBeNull();
  });

  it("clears the dialog flag and shows the panel whatever the folder dialog did", async () => {
    const t = new RecordingTransport((n) => (n === "select_folder" ? new CommandFailure("no dialog") : null));
    await expect(new NativeApi(t).selectFolder()).rejects.toThrow("no dialog");
    expect(t.calls.map(([n, a]) => [n, a])).toEqual([
      ["set_dialog_open", { open: true }],
      ["select_folder", {}],
      ["set_dialog_open", { open: false }],
      ["show_window", {}],
    ]);
  });

  it("hands each event to its subscribers until they leave", () => {
    const t = new RecordingTransport();
    const api = new NativeApi(t);
    const seen: unknown[] = [];
    const stop = api.on("volume:removed", (p) => seen.push(p));
    t.sink("volume:removed", { name: "CARD" });
    t.sink("volume:detected", { name: "X", path: "/x" });
    stop();
    t.sink("volume:removed", { name: "LATER" });
    expect(seen).toEqual([{ name: "CARD" }]);
  });
});

describe("browser transport", () => {
  function respond(status: number, body: string, headers: Record<string, string> = {}) {
    const calls: [string, RequestInit | undefined][] = [];
    const fetcher = (async (url: string, init?: RequestInit) => {
      calls.push([url, init]);
      return new Response(body, { status, headers });
    }) as unknown as typeof fetch;
    return { calls, transport: new BrowserTransport({ token: "tok", fetch: fetcher, makeEventSource: () => ({}) as EventSource }) };
  }

  it("hands on bytes that came as base64 text as bytes", async () => {
    const { transport } = respond(200, '"AAf/"', { "X-Palomex-Bytes": "base64" });
    expect(await transport.invoke("thumb_get", { index: 0 })).toEqual(Uint8Array.from([0, 7, 255]));
    const api = new NativeApi(respond(200, '"AAf/"', { "X-Palomex-Bytes": "base64" }).transport);
    expect(await api.getThumbnail(0)).toEqual(Uint8Array.from([0, 7, 255]));
  });

  it("posts the arguments with the launch token", async () => {
    const { calls, transport } = respond(200, "true");
    expect(await transport.invoke("files_skip", { fileIndices: [1] })).toBe(true);
    expect(calls[0][0]).toBe("/invoke/files_skip");
    expect(calls[0][1]?.headers).toMatchObject({ "X-Palomex-Token": "tok" });
    expect(calls[0][1]?.body).toBe('{"fileIndices":[1]}');
  });

  it("says in plain words that the program isn't answering when the request can't be made", async () => {
    const transport = new BrowserTransport({
      token: "tok",
      fetch: async () => {
        throw new TypeError("Failed to fetch");
      },
      makeEventSource: () => ({}) as EventSource,
    });
    const failure = await transport.invoke("jobs_list", {}).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect((failure as Error).message).toBe(PROGRAM_GONE);
  });

  it.each([
    [400, '"Command import_start not found"', "Command import_start not found"],
    [401, "Unauthorized", "Unauthorized"],
    [503, "", "Palomex answered 503"],
  ])("status %i rejects with %s", async (status, body, sentence) => {
    const { transport } = respond(status, body);
    await expect(transport.invoke("import_start", {})).rejects.toThrow(sentence);
  });
});
