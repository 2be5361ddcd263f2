// The bridge to the native side. In the browser shell, commands are POSTed to /invoke/<name>
// and events arrive as server-sent events; the launch token comes from the page address.
"use strict";

const palomex = (() => {
  const token = new URLSearchParams(window.location.search).get("token") || "";
  const listeners = new Map();

  async function invoke(name, args = {}) {
    const response = await fetch(`/invoke/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Palomex-Token": token },
      body: JSON.stringify(args),
    });
    const body = await response.json();
    if (!response.ok) {
      throw body; // the failure sentence
    }
    return body;
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
  source.onmessage = (message) => {
    const { event, payload } = JSON.parse(message.data);
    for (const handler of listeners.get(event) || []) handler(payload);
  };

  return { invoke, listen, events: source };
})();

window.palomex = palomex;

palomex.events.onopen = () => {
  document.getElementById("status").textContent = "Connected.";
};
palomex.events.onerror = () => {
  document.getElementById("status").textContent = "Not connected.";
};
