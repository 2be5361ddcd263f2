// Sign-in: e-mail and password, or the service's page in the browser.
import { useState } from "preact/hooks";
import { useApi } from "../app/context";
import { Mark } from "../app/Frame";
import { failureText } from "../native/transport";

export function SignInView({ onLogin, browserError }: { onLogin: (email: string, password: string) => Promise<string | null>; browserError: string | null }) {
  const api = useApi();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      setError(await onLogin(email.trim(), password));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const browser = async () => {
    setError(null);
    try {
      const answer = await api.signInWithBrowser();
      if (typeof answer === "string") setError(answer);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const shown = error ?? browserError;
  return (
    <div class="signin">
      <div class="signin-hero">
        <Mark size={44} />
        <h1>Palomex</h1>
        <p class="muted">Cards in, shoots out. Sign in with your Palomex account.</p>
      </div>
      <form class="signin-form" onSubmit={submit}>
        <label>
          <span>E-mail</span>
          <input type="email" name="email" autoComplete="username" value={email} onInput={(e) => setEmail(e.currentTarget.value)} required />
        </label>
        <label>
          <span>Password</span>
          <input type="password" name="password" autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required />
        </label>
        {shown && (
          <p class="form-error" role="alert">
            {shown}
          </p>
        )}
        <button class="button primary wide" type="submit" disabled={busy || email.trim() === "" || password === ""}>
          {busy ? "Signing in..." : "Sign in"}
        </button>
        <button class="button ghost wide" type="button" onClick={browser}>
          Sign in with your browser
        </button>
      </form>
    </div>
  );
}
