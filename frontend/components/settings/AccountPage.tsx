"use client";
import { isolated } from "@/lib/outsideText";
import { useState, type Dispatch, type SetStateAction } from "react";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import { errorText, openUrl } from "@/lib/commands";
import { useHydrated } from "@/lib/hydrated";
import { notify } from "@/lib/notify";
import { useDesktopEnvironmentSettings, type DesktopEnvironmentSettings } from "@/lib/stores/environment";
import { clearAuthSession, setAuthSession, useAuthSession, type AuthSession } from "@/lib/stores/session";
import { loginWithStudio, maskForLog, providerLabel, publicWebsiteUrl, studioFailureText, type OAuthProvider } from "@/lib/studioAuth";
import { useSocialSignIn } from "./useSocialSignIn";

/** Sign-in with email and password against the chosen environment's account service. */
function useCredentialSignIn(view: DesktopEnvironmentSettings | undefined, email: string, password: string, setPassword: Dispatch<SetStateAction<string>>) {
  const [busy, setBusy] = useState(false);
  // The last sign-in failure, kept in the form until the next attempt (the notice fades).
  const [failure, setFailure] = useState<string | null>(null);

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
  return { busy, failure, submit };
}

function AccountLoading() {
  return (
    <div className="p-8">
      <div className="max-w-xl rounded-2xl border border-slate-800 bg-slate-900 p-6">
        <div className="mb-3 h-4 w-1/2 rounded bg-slate-700" />
        <div className="h-4 w-3/4 rounded bg-slate-700" />
      </div>
    </div>
  );
}

function SignedInAccount({ s, view, website, onSignOut }: { s: AuthSession; view: DesktopEnvironmentSettings | undefined; website: string; onSignOut: () => void }) {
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
          <button type="button" className="rounded-lg bg-red-600 px-4 py-2" onClick={onSignOut}>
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

interface SignInProps {
  email: string;
  setEmail: (v: string) => void;
  password: string;
  setPassword: (v: string) => void;
  showPassword: boolean;
  setShowPassword: Dispatch<SetStateAction<boolean>>;
  credentials: ReturnType<typeof useCredentialSignIn>;
  social: OAuthProvider | null;
  startSocial: (p: OAuthProvider) => Promise<void>;
  disabled: boolean;
  website: string;
}

function PasswordField({ password, setPassword, showPassword, setShowPassword }: Pick<SignInProps, "password" | "setPassword" | "showPassword" | "setShowPassword">) {
  return (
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
  );
}

function SignInForm({ email, setEmail, password, setPassword, showPassword, setShowPassword, credentials, social, startSocial, disabled, website }: SignInProps) {
  const { busy, failure } = credentials;
  return (
    <div className="flex justify-center p-8 text-white">
      <div className="w-full max-w-md rounded-2xl border border-slate-800 bg-slate-900 p-6">
        <h1 className="text-2xl font-bold">Welcome back</h1>
        <p className="mb-4 text-slate-300">Sign in with email or continue with Google or GitHub.</p>
        <form onSubmit={(e) => void credentials.submit(e)} className="space-y-3">
          <label className="block text-sm">
            Email
            <input type="email" placeholder="Email" className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-2" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <PasswordField password={password} setPassword={setPassword} showPassword={showPassword} setShowPassword={setShowPassword} />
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

export default function AccountPage() {
  const env = useDesktopEnvironmentSettings();
  const hydrated = useHydrated();
  const view: DesktopEnvironmentSettings | undefined = env.data;
  const session = useAuthSession();
  const [email, setEmail] = useState(session.data?.email ?? "");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const credentials = useCredentialSignIn(view, email, password, setPassword);
  const { social, startSocial } = useSocialSignIn(view, setEmail, setPassword);

  const s = session.data;
  const website = publicWebsiteUrl(view);
  if (session.isLoading) return <AccountLoading />;
  if (s?.isAuthenticated && s.accountId) {
    const signOut = () => {
      clearAuthSession();
      setPassword("");
      notify.info("Signed out from the local desktop session.");
    };
    return <SignedInAccount s={s} view={view} website={website} onSignOut={signOut} />;
  }
  // Until the environment is known a sign-in would go to the production service, whatever the user chose.
  // The page's HTML has the form disabled, and hydration keeps the HTML's attributes: the first render
  // draws it so even when the answer came before, and the next one enables it.
  const environmentKnown = hydrated && (view !== undefined || env.isError);
  const disabled = credentials.busy || social !== null || !environmentKnown;
  return <SignInForm email={email} setEmail={setEmail} password={password} setPassword={setPassword} showPassword={showPassword} setShowPassword={setShowPassword} credentials={credentials} social={social} startSocial={startSocial} disabled={disabled} website={website} />;
}
