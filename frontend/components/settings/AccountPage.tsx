"use client";
import { isolated } from "@/lib/outsideText";
import { useCallback, useEffect, useRef, useState } from "react";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import { errorText, isInShell, listen, openUrl } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { useDesktopEnvironmentSettings, type DesktopEnvironmentSettings } from "@/lib/stores/environment";
import { clearAuthSession, setAuthSession, useAuthSession } from "@/lib/stores/session";
import { closeWindow, listWindows, openChildWindow, windowLabel } from "@/lib/windows";
import {
  DESKTOP_OAUTH_RESULT_EVENT,
  DESKTOP_OAUTH_RESULT_STORAGE_KEY,
  DESKTOP_OAUTH_WINDOW_LABEL_PREFIX,
  accountServiceUrl,
  callbackAddress,
  loginWithStudio,
  maskForLog,
  providerLabel,
  publicWebsiteUrl,
  shorten,
  studioFailureText,
  type OAuthProvider,
  type SocialResult,
} from "@/lib/studioAuth";

export default function AccountPage() {
  const env = useDesktopEnvironmentSettings();
  const view: DesktopEnvironmentSettings | undefined = env.data;
  const session = useAuthSession();
  const [email, setEmail] = useState(session.data?.email ?? "");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [social, setSocial] = useState<OAuthProvider | null>(null);
  // The last sign-in failure, kept in the form until the next attempt (the notice fades).
  const [failure, setFailure] = useState<string | null>(null);
  const lastHandled = useRef<string | null>(null);
  const lastIgnored = useRef<string | null>(null);
  // The one sign-in window this page opened, and the attempt it belongs to.
  const pending = useRef<{ attempt: string; label: string } | null>(null);
  const label = windowLabel();

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setFailure(null);
    const trimmed = email.trim();
    if (!trimmed || !password) {
      notify.error("Enter both email and password.");
      return;
    }
    setBusy(true);
    const request = { email: trimmed, password, provider: 0 };
    try {
      const reply = await loginWithStudio(view, request);
      if (!reply.accountId) throw new Error("Login succeeded but no account id was returned.");
      setAuthSession({
        isAuthenticated: true,
        accountId: reply.accountId,
        email: reply.email ?? trimmed,
        provider: "credentials",
        profileHandle: reply.profile?.handle ?? null,
        profileName: reply.profile?.name ?? null,
        accountRole: reply.role ?? null,
        subscriptionTier: null,
        tokenBalance: null,
      });
      setPassword("");
      notify.success("Signed in successfully.");
    } catch (err) {
      const text = studioFailureText(err);
      const f = err as { message?: string; status?: number | null; code?: string | null; body?: unknown };
      console.error("[desktop-account] studio credentials login failed", {
        text,
        message: maskForLog(f?.message ?? errorText(err)),
        status: f?.status ?? null,
        code: f?.code ?? null,
        body: maskForLog(f?.body ?? null),
        request: maskForLog(request),
      });
      setFailure(text);
      notify.compactError(text);
    } finally {
      setBusy(false);
    }
  };

  const handleResult = useCallback((result: SocialResult) => {
    const text = JSON.stringify(result);
    if (text === lastHandled.current) return;
    const mine = pending.current;
    if (!mine || result.attempt !== mine.attempt || result.source !== mine.label) {
      // Stored, it would be read again every second: dropped, and logged once.
      try {
        const raw = window.localStorage.getItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
        if (raw !== null && JSON.stringify(JSON.parse(raw)) === text) window.localStorage.removeItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
      } catch {
        // not ours to judge here
      }
      if (lastIgnored.current !== text) {
        lastIgnored.current = text;
        console.warn("[desktop-account] ignored a social sign-in result of no attempt of this page");
      }
      return;
    }
    pending.current = null;
    lastHandled.current = text;
    try {
      window.localStorage.removeItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
    } catch {
      // ignored
    }
    setSocial(null);
    if (result.status === "success" && result.provider && result.accountId && result.email) {
      setEmail(result.email);
      setPassword("");
      setAuthSession({
        isAuthenticated: true,
        accountId: result.accountId,
        email: result.email,
        provider: result.provider,
        profileHandle: null,
        profileName: null,
        accountRole: null,
        subscriptionTier: null,
        tokenBalance: null,
      });
      notify.success(`Signed in with ${providerLabel(result.provider)}.`);
      return;
    }
    const reason = result.error ? shorten(result.error) : "Social sign-in failed. Please try again.";
    const msg = result.provider ? `${providerLabel(result.provider)} sign-in failed. ${reason}` : reason;
    console.error("[desktop-account] studio social login failed", { text: msg, provider: result.provider, result: maskForLog(result) });
    notify.compactError(msg);
  }, []);

  // The result reaches the main window by the event and through local storage; it is taken once.
  useEffect(() => {
    if (!isInShell() || label.startsWith(DESKTOP_OAUTH_WINDOW_LABEL_PREFIX)) return;
    const readStored = () => {
      let raw: string | null = null;
      try {
        raw = window.localStorage.getItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
      } catch {
        return;
      }
      if (!raw) return;
      try {
        handleResult(JSON.parse(raw) as SocialResult);
      } catch {
        console.error("[desktop-account] failed to parse stored desktop social login result");
        window.localStorage.removeItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
      }
    };
    readStored();
    window.addEventListener("focus", readStored);
    window.addEventListener("storage", readStored);
    const timer = setInterval(readStored, 1_000);
    let unlisten: (() => void) | null = null;
    let gone = false;
    void listen(DESKTOP_OAUTH_RESULT_EVENT, (evt) => handleResult(evt.payload)).then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    return () => {
      gone = true;
      unlisten?.();
      clearInterval(timer);
      window.removeEventListener("focus", readStored);
      window.removeEventListener("storage", readStored);
    };
  }, [handleResult, label]);

  const startSocial = async (provider: OAuthProvider) => {
    setSocial(provider);
    const childLabel = `${DESKTOP_OAUTH_WINDOW_LABEL_PREFIX}-${provider}`;
    const attempt = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
    const start = `${accountServiceUrl(view)}/api/v1/auth/${provider}?redirect_uri=${encodeURIComponent(callbackAddress(attempt))}`;
    if (!isInShell()) {
      window.location.assign(start);
      return;
    }
    const title = provider === "google" ? "Continue with Google" : "Continue with GitHub";
    try {
      const open: string[] = (await listWindows().catch((): string[] => [])) ?? [];
      if (open.includes(childLabel)) await closeWindow(childLabel).catch(() => null);
      pending.current = { attempt, label: childLabel };
      const ended = (evt: { payload: { label: string } }) => evt.payload?.label === childLabel;
      const offDestroyed = await listen("shell:window-destroyed", (evt) => {
        if (!ended(evt)) return;
        setSocial(null);
        offDestroyed();
      });
      // The shell reports a window it cannot create both by this event and by refusing the call:
      // one failure, one notice.
      let creationReported = false;
      const creationFailed = () => {
        if (creationReported) return;
        creationReported = true;
        console.error("[desktop-account] failed to create desktop social auth window");
        notify.error("Unable to open the social sign-in window. Please try again.");
        setSocial(null);
      };
      const offError = await listen("shell:window-error", (evt) => {
        if (!ended(evt)) return;
        creationFailed();
        offError();
      });
      const created = await openChildWindow({ label: childLabel, url: start, title, width: 540, height: 760, minWidth: 460, minHeight: 680, center: true, focus: true, resizable: true, maximizable: false, minimizable: false }).then(
        () => true,
        () => false,
      );
      if (!created) {
        pending.current = null;
        creationFailed();
        offError();
        offDestroyed();
      }
    } catch (err) {
      console.error("[desktop-account] failed to start studio social login", err);
      notify.error(shorten(errorText(err)) || "Unable to start social sign-in.");
      setSocial(null);
    }
  };

  const s = session.data;
  const website = publicWebsiteUrl(view);
  if (session.isLoading) {
    return (
      <div className="p-8">
        <div className="max-w-xl rounded-2xl border border-slate-800 bg-slate-900 p-6">
          <div className="mb-3 h-4 w-1/2 rounded bg-slate-700" />
          <div className="h-4 w-3/4 rounded bg-slate-700" />
        </div>
      </div>
    );
  }
  if (s?.isAuthenticated && s.accountId) {
    const cardOf = (title: string, value: string | null) => (
      <div key={title} className="rounded-xl border border-slate-800 bg-slate-950 p-4">
        <p className="text-xs uppercase text-slate-400">{title}</p>
        <p className="mt-1 break-all">{value || "Not available"}</p>
      </div>
    );
    return (
      <div className="space-y-4 p-8 text-white">
        <div className="rounded-2xl border border-slate-800 bg-slate-900 p-6">
          <h1 className="text-2xl font-bold">Account</h1>
          <p className="text-slate-300">Signed in through the Pelmor website account system.</p>
          <div className="mt-4 flex gap-3">
            <button type="button" className="rounded-lg border border-slate-600 px-4 py-2" onClick={() => void openUrl(`${website}/login`)}>
              Open Website
            </button>
            <button type="button" className="rounded-lg border border-slate-600 px-4 py-2" onClick={() => void openUrl(view?.studioWebUrl ?? website)}>
              Open Studio
            </button>
            <button
              type="button"
              className="rounded-lg bg-red-600 px-4 py-2"
              onClick={() => {
                clearAuthSession();
                setPassword("");
                notify.info("Signed out from the local desktop session.");
              }}
            >
              Sign Out
            </button>
          </div>
        </div>
        <div className="grid gap-3 md:grid-cols-3">
          {cardOf("Provider", providerLabel(s.provider))}
          {cardOf("Account ID", s.accountId)}
          {cardOf("Email", s.email)}
          {cardOf("Role", s.accountRole)}
          {cardOf("Profile Name", s.profileName)}
          {cardOf("Handle", s.profileHandle)}
        </div>
      </div>
    );
  }
  // Until the environment is known a sign-in would go to the production service, whatever the user chose.
  const environmentKnown = view !== undefined || env.isError;
  const disabled = busy || social !== null || !environmentKnown;
  return (
    <div className="flex justify-center p-8 text-white">
      <div className="w-full max-w-md rounded-2xl border border-slate-800 bg-slate-900 p-6">
        <h1 className="text-2xl font-bold">Welcome back</h1>
        <p className="mb-4 text-slate-300">Sign in with email or continue with Google or GitHub.</p>
        <form onSubmit={(e) => void submit(e)} className="space-y-3">
          <label className="block text-sm">
            Email
            <input type="email" placeholder="Email" className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-2" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <label className="block text-sm">
            Password
            <span className="mt-1 flex gap-2">
              <input
                type={showPassword ? "text" : "password"}
                placeholder="********"
                autoComplete="current-password"
                className="w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-2"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
              <button type="button" aria-label={showPassword ? "Hide password" : "Show password"} className="rounded-lg border border-slate-600 px-3" onClick={() => setShowPassword((v) => !v)}>
                {showPassword ? <FaEyeSlash /> : <FaEye />}
              </button>
            </span>
          </label>
          {failure && (
            <p role="alert" className="rounded-lg border border-red-800 bg-red-950 px-3 py-2 text-sm text-red-200 [overflow-wrap:anywhere]">
              {isolated(failure)}
            </p>
          )}
          <button type="submit" className="w-full rounded-lg bg-orange-700 text-white hover:bg-orange-800 py-2 font-semibold" disabled={disabled}>
            {busy ? "Signing in..." : "Sign in"}
          </button>
        </form>
        <p className="my-4 text-center text-slate-400">or</p>
        <div className="space-y-2">
          <button type="button" className="w-full rounded-lg border border-slate-600 py-2" disabled={disabled} onClick={() => void startSocial("google")}>
            {social === "google" ? "Redirecting..." : "Continue with Google"}
          </button>
          <button type="button" className="w-full rounded-lg border border-slate-600 py-2" disabled={disabled} onClick={() => void startSocial("github")}>
            {social === "github" ? "Redirecting..." : "Continue with GitHub"}
          </button>
        </div>
        <div className="mt-4 flex justify-between text-sm text-sky-400">
          <button type="button" onClick={() => void openUrl(`${website}/forgot-password?from=desktop`)}>
            Forgot password?
          </button>
          <button type="button" onClick={() => void openUrl(`${website}/signup`)}>
            Create an account
          </button>
        </div>
      </div>
    </div>
  );
}
