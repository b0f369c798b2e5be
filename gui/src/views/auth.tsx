// Log-in, password-reset request and log-in by reset token.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, UNREACHABLE, api, errorText } from "../api";
import { ErrorAlert, Field, Icon, focusFirstInvalid, useAutofocus, useTitle } from "../components/common";
import { href, navigate } from "../router";
import { setDashboardNotice, takeLoginNotice, useApp } from "../state";

function AuthFrame({ children, title }: { children: preact.ComponentChildren; title: string }) {
  return (
    <div class="tv-auth d-flex align-items-center justify-content-center">
      <div class="tv-auth-box">
        <div class="text-center mb-4">
          <img src="./logo.svg" alt="" width="56" height="56" class="mb-2" />
          <h1 class="h3 fw-semibold mb-0">Tavro</h1>
          <p class="text-body-secondary small mb-0">Central management for Syncthing fleets</p>
        </div>
        <div class="card shadow-sm">
          <div class="card-body p-4">
            <h2 class="h5 mb-3">{title}</h2>
            {children}
          </div>
        </div>
      </div>
    </div>
  );
}

export function LoginView() {
  useTitle("Log in");
  const { system, loggedIn } = useApp();
  const [userID, setUserID] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice] = useState(() => takeLoginNotice());
  const [busy, setBusy] = useState(false);
  const [checks, setChecks] = useState<{ userID?: string; password?: string }>({});
  const form = useRef<HTMLFormElement>(null);
  const first = useAutofocus<HTMLInputElement>();

  const submit = async (e: Event) => {
    e.preventDefault();
    const c: typeof checks = {};
    if (!userID.trim()) c.userID = "User ID is required";
    if (!password) c.password = "Password is required";
    setChecks(c);
    if (c.userID || c.password) {
      focusFirstInvalid(form.current);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await api.login(userID.trim(), password);
      await loggedIn(userID.trim().toLowerCase());
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) setError("Bad userID or password");
      else if (err instanceof ApiError && err.status === 0) setError(UNREACHABLE);
      else setError(errorText(err));
      setPassword("");
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthFrame title="Log in">
      {notice && !error && (
        <div class="alert alert-info small py-2" role="status">
          {notice}
        </div>
      )}
      <ErrorAlert error={error} />
      <form ref={form} onSubmit={submit} noValidate>
        <Field id="login-user" label="User ID" error={checks.userID}>
          <input
            ref={first}
            id="login-user"
            name="username"
            class={`form-control ${checks.userID ? "is-invalid" : ""}`}
            autocomplete="username"
            autocapitalize="none"
            spellcheck={false}
            value={userID}
            onInput={(e) => setUserID((e.target as HTMLInputElement).value)}
          />
        </Field>
        <Field id="login-password" label="Password" error={checks.password}>
          <input
            id="login-password"
            name="password"
            type="password"
            class={`form-control ${checks.password ? "is-invalid" : ""}`}
            autocomplete="current-password"
            value={password}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          />
        </Field>
        <button type="submit" class="btn btn-primary w-100" disabled={busy}>
          {busy ? <span class="spinner-border spinner-border-sm me-1" aria-hidden="true" /> : null}
          <Icon name="box-arrow-in-right" label=" Log in" />
        </button>
      </form>
      <div class="d-flex justify-content-between align-items-end mt-3 small">
        <a href={href("forgot")}>I forgot :(</a>
        <div class="text-end text-body-secondary tv-version">
          <div>Version {system?.version ?? "…"}</div>
          <div>Build {system?.buildTime ?? "…"}</div>
        </div>
      </div>
    </AuthFrame>
  );
}

export function ForgotView() {
  useTitle("Reset password");
  const [userID, setUserID] = useState("");
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [check, setCheck] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const first = useAutofocus<HTMLInputElement>();

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!userID.trim()) {
      setCheck("Enter your user ID or your email address.");
      first.current?.focus();
      return;
    }
    setCheck(null);
    setBusy(true);
    setError(null);
    try {
      await api.forgot(userID.trim());
      setSent(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthFrame title="Reset your password">
      {sent ? (
        <div class="alert alert-success" role="status">
          <i class="bi bi-envelope-check me-2" aria-hidden="true" />
          Check your email! Don't forget the spam folder.
        </div>
      ) : (
        <form onSubmit={submit} noValidate>
          <ErrorAlert error={error} />
          <Field
            id="forgot-user"
            label="User ID or Email Address"
            error={check}
            help="Enter your user ID or your email address. A password reset link will be sent to you via email."
          >
            <input
              ref={first}
              id="forgot-user"
              class={`form-control ${check ? "is-invalid" : ""}`}
              autocomplete="username"
              autocapitalize="none"
              aria-describedby="forgot-user-help"
              value={userID}
              onInput={(e) => setUserID((e.target as HTMLInputElement).value)}
            />
          </Field>
          <button type="submit" class="btn btn-primary w-100" disabled={busy}>
            <Icon name="envelope" label=" Reset Password" />
          </button>
        </form>
      )}
      <div class="mt-3 small">
        <a href={href("login")}>
          <i class="bi bi-arrow-left me-1" aria-hidden="true" />
          Back to log-in
        </a>
      </div>
    </AuthFrame>
  );
}

export function TokenView({ token }: { token: string }) {
  useTitle("Log in");
  const { loggedIn } = useApp();
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        await api.loginToken(token);
        setDashboardNotice("You are logged in with a password reset link. Set a new password on your profile page.");
        await loggedIn();
        navigate("dashboard");
      } catch (err) {
        if (!live) return;
        if (err instanceof ApiError && err.status === 401)
          setError("This password reset link is not valid: it may have been used already or be older than 24 hours.");
        else setError(errorText(err));
      }
    })();
    return () => {
      live = false;
    };
  }, [token]);
  return (
    <AuthFrame title="Logging in">
      {error ? (
        <>
          <ErrorAlert error={error} />
          <a href={href("forgot")}>Request a new link</a> · <a href={href("login")}>Log in</a>
        </>
      ) : (
        <div class="text-body-secondary" role="status">
          <span class="spinner-border spinner-border-sm me-2" aria-hidden="true" />
          Checking your link…
        </div>
      )}
    </AuthFrame>
  );
}
