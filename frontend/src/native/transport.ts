// The two ways the page reaches the native side. The desktop shell hands the page a WebKit
// message handler; the browser shell serves the page over loopback HTTP with a per-launch
// token in the page's address. Both carry the same commands and events.

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  // Runs one command; resolves with its JSON answer, rejects with a CommandFailure.
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  // Delivers every event as (name, payload) to the one sink.
  connect(sink: (event: string, payload: unknown) => void): void;
}

// A command's failure: one plain sentence for the user.
export class CommandFailure extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandFailure";
  }
}

export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown> | undefined;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
    __palomexEvent?: (event: string, payload: unknown) => void;
  }
}

export const WEBKIT_HANDLER = "palomex";

// The desktop shell: commands through the script-message handler, whose promise carries the
// answer as JSON text; events arrive as calls of window.__palomexEvent.
export class WebKitTransport implements Transport {
  constructor(private readonly handler: WebKitHandler) {}

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    let answer: unknown;
    try {
      answer = await this.handler.postMessage(JSON.stringify({ name, args }));
    } catch (error) {
      throw new CommandFailure(failureText(error));
    }
    return typeof answer === "string" ? JSON.parse(answer) : (answer ?? null);
  }

  connect(sink: (event: string, payload: unknown) => void): void {
    window.__palomexEvent = sink;
  }
}

export interface BrowserTransportOptions {
  token: string;
  fetch?: typeof fetch;
  makeEventSource?: (url: string) => EventSource;
}

// A command that could not reach the program at all: it was quit, or is starting again.
export const PROGRAM_GONE = "Palomex isn't answering. If you quit it, start it again, then try once more.";

function decodeBase64(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// The browser shell: POST /invoke/<name> answers 200 with the JSON value (bytes as base64 text,
// marked by the header X-Palomex-Bytes) or 400 with the failure sentence as a JSON string;
// GET /events is a stream of server-sent events.
export class BrowserTransport implements Transport {
  private readonly fetcher: typeof fetch;
  private readonly makeEventSource: (url: string) => EventSource;

  constructor(private readonly options: BrowserTransportOptions) {
    this.fetcher = options.fetch ?? ((input, init) => window.fetch(input, init));
    this.makeEventSource = options.makeEventSource ?? ((url) => new EventSource(url));
  }

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    let response: Response;
    try {
      response = await this.fetcher(`/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Palomex-Token": this.options.token },
        body: JSON.stringify(args),
      });
    } catch {
      // The browser's own words ("Failed to fetch") say nothing to a photographer.
      throw new CommandFailure(PROGRAM_GONE);
    }
    const text = await response.text();
    let body: unknown = text;
    try {
      body = text === "" ? null : JSON.parse(text);
    } catch {
      // A plain-text body (a refusal by the shell itself) is the sentence as it stands.
    }
    if (response.ok) {
      // Bytes (a picture) come as base64 text, not as a list of numbers four times their size.
      if (response.headers.get("X-Palomex-Bytes") === "base64" && typeof body === "string") return decodeBase64(body);
      return body;
    }
    throw new CommandFailure(typeof body === "string" && body !== "" ? body : `Palomex answered ${response.status}`);
  }

  connect(sink: (event: string, payload: unknown) => void): void {
    const source = this.makeEventSource(`/events?token=${encodeURIComponent(this.options.token)}`);
    source.onmessage = (message: MessageEvent) => {
      try {
        const { event, payload } = JSON.parse(String(message.data)) as { event: string; payload: unknown };
        sink(event, payload);
      } catch {
        // A malformed message carries nothing the page can use.
      }
    };
  }
}

// The transport of the shell that serves this page.
export function detectTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.[WEBKIT_HANDLER];
  if (handler) return new WebKitTransport(handler);
  const token = new URLSearchParams(window.location.search).get("token") ?? "";
  return new BrowserTransport({ token });
}
