"use client";
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import { errorText, isInShell, listen } from "@/lib/commands";
import { notify } from "@/lib/notify";
import type { DesktopEnvironmentSettings } from "@/lib/stores/environment";
import { setAuthSession } from "@/lib/stores/session";
import { closeWindow, listWindows, openChildWindow, windowLabel } from "@/lib/windows";
import {
  DESKTOP_OAUTH_RESULT_EVENT,
  DESKTOP_OAUTH_RESULT_STORAGE_KEY,
  DESKTOP_OAUTH_WINDOW_LABEL_PREFIX,
  accountServiceUrl,
  callbackAddress,
  maskForLog,
  providerLabel,
  shorten,
  type OAuthProvider,
  type SocialResult,
} from "@/lib/studioAuth";

type Pending = MutableRefObject<{ attempt: string; label: string } | null>;

// The result reaches the main window by the event and through local storage; it is taken once.
function useSocialResultDelivery(handleResult: (result: SocialResult) => void, label: string) {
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
}

/** Opens the provider's sign-in window for one attempt; its end or failure clears the busy provider. */
async function openSocialWindow(provider: OAuthProvider, view: DesktopEnvironmentSettings | undefined, pending: Pending, setSocial: (p: OAuthProvider | null) => void) {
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
}

/** Sign-in through Google or GitHub: the window this page opened, and the one result that belongs to it. */
export function useSocialSignIn(view: DesktopEnvironmentSettings | undefined, setEmail: Dispatch<SetStateAction<string>>, setPassword: Dispatch<SetStateAction<string>>) {
  const [social, setSocial] = useState<OAuthProvider | null>(null);
  const lastHandled = useRef<string | null>(null);
  const lastIgnored = useRef<string | null>(null);
  // The one sign-in window this page opened, and the attempt it belongs to.
  const pending = useRef<{ attempt: string; label: string } | null>(null);
  const label = windowLabel();

  const handleResult = useCallback(
    (result: SocialResult) => {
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
    },
    [setEmail, setPassword],
  );

  useSocialResultDelivery(handleResult, label);

  const startSocial = (provider: OAuthProvider) => openSocialWindow(provider, view, pending, setSocial);
  return { social, startSocial };
}
