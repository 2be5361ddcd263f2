// Sign-in: through the service's page in the browser (the default), or with e-mail and
// password.
import { useEffect, useRef, useState } from "preact/hooks";
import { useApi } from "../app/context";
import { Mark } from "../app/Frame";
import { failureText } from "../native/transport";
import { isNetworkFailure } from "../logic/errors";
import { addressToOpenByHand } from "../logic/signin";
import "../styles/setup.css";

const BROWSER_FAILED = "Couldn’t open your browser.";

// The demo's stand-in service has no sign-in page for a browser: the demo opens on the form, and
// says why.
export const DEMO_SIGN_IN_NOTE = "The demo's stand-in service has no sign-in through the browser. Sign in with the email and password that make demo printed in its terminal.";

export function SignInView({ onLogin, demo = false }: { onLogin: (email: string, password: string) => Promise<string | null>; demo?: boolean }) {
  const api = useApi();
  const [mode, setMode] = useState<"browser" | "form">(demo ? "form" : "browser");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The sign-in page's address when no browser could be opened.
  const [byHand, setByHand] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const emailField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (mode === "form") emailField.current?.focus();
  }, [mode]);

  // The browser's sign-in can fail after the page opened; the native side says so by event.
  useEffect(
    () =>
      api.on("auth:signin-error", (message) => {
        setWaiting(false);
        setByHand(null);
        setError(typeof message === "string" && message !== "" ? message : "Sign-in didn't finish. Try again.");
      }),
    [api],
  );

  const openBrowser = () => {
    setError(null);
    setByHand(null);
    setCopied(false);
    setWaiting(true);
    const failed = (text: string) => {
      setWaiting(false);
      setError(BROWSER_FAILED);
      setByHand(addressToOpenByHand(text));
    };
    api
      .signInWithBrowser()
      .then((answer) => {
        if (typeof answer === "string") failed(answer);
      })
      .catch((failure) => failed(failureText(failure)));
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (email.trim() === "" || password === "") return;
    setError(null);
    setBusy(true);
    try {
      setError(await onLogin(email.trim(), password));
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };

  const switchTo = (next: "browser" | "form") => {
    setMode(next);
    setError(null);
    setByHand(null);
    setWaiting(false);
  };

  return (
    <div class="signin">
      <div class="signin-hero">
        <Mark size={56} />
        <h1>Palomex</h1>
      </div>
      {mode === "browser" ? (
        <div class="signin-form">
          <button class="button primary wide" type="button" onClick={openBrowser}>
            {waiting ? "Waiting for your browser…" : "Sign in with your browser"}
          </button>
          {error && byHand ? (
            <div class="signin-problem">
              <p class="form-error" role="alert">
                {error}
              </p>
              <p class="muted signin-note">Open this address in a browser to sign in. Palomex picks it up from there.</p>
              <div class="by-hand">
                <input
                  class="by-hand-address"
                  aria-label="Sign-in address"
                  readOnly
                  value={byHand}
                  spellcheck={false}
                  onFocus={(event) => event.currentTarget.select()}
                />
                <button
                  class="button small"
                  type="button"
                  onClick={() => {
                    void navigator.clipboard?.writeText(byHand).then(
                      () => setCopied(true),
                      () => undefined,
                    );
                  }}
                >
                  {copied ? "Copied" : "Copy"}
                </button>
              </div>
            </div>
          ) : error ? (
            <div class="signin-problem">
              <p class="form-error" role="alert">
                {error}
              </p>
              <p class="muted signin-note">Try again, or use your email and password.</p>
            </div>
          ) : (
            <p class="muted signin-note">
              {waiting
                ? "Finish in the browser tab that just opened. Palomex picks it up from there."
                : "Uses your Palomex account, so there's nothing to type here."}
            </p>
          )}
          <button class="link" type="button" onClick={() => switchTo("form")}>
            Use email and password instead
          </button>
        </div>
      ) : (
        <form class="signin-form" onSubmit={submit}>
          {demo && (
            <p class="muted signin-note demo-note" role="note">
              {DEMO_SIGN_IN_NOTE}
            </p>
          )}
          <input
            type="email"
            name="email"
            aria-label="Email"
            placeholder="Email"
            autoComplete="username"
            ref={emailField}
            value={email}
            onInput={(event) => setEmail(event.currentTarget.value)}
          />
          <input
            type="password"
            name="password"
            aria-label="Password"
            placeholder="Password"
            autoComplete="current-password"
            value={password}
            onInput={(event) => setPassword(event.currentTarget.value)}
          />
          {error && (
            <p class="form-error" role="alert">
              {isNetworkFailure(error) ? "Palomex couldn't reach its service. Check the internet connection, then sign in again." : error}
            </p>
          )}
          <button class="button primary wide" type="submit" disabled={busy || email.trim() === "" || password === ""}>
            {busy ? "Signing in..." : "Sign In"}
          </button>
          {!demo && (
            <button class="link" type="button" onClick={() => switchTo("browser")}>
              Sign in with your browser instead
            </button>
          )}
        </form>
      )}
    </div>
  );
}
