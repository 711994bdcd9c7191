"use client";
import { useEffect, useRef } from "react";
import { closeWindow, hideWindow, windowLabel } from "@/lib/windows";
import { emit, isInShell } from "@/lib/commands";
import { setAuthSession } from "@/lib/stores/session";
import { DESKTOP_OAUTH_ATTEMPT_PARAM, DESKTOP_OAUTH_RESULT_EVENT, DESKTOP_OAUTH_RESULT_STORAGE_KEY, normalizeOAuthProvider, type SocialResult } from "@/lib/studioAuth";

export default function AuthCallbackPage() {
  const done = useRef(false);
  useEffect(() => {
    const params = new URLSearchParams(window.location.search);
    if (done.current || !params.has("status")) return;
    done.current = true;
    const text = (k: string) => {
      const v = params.get(k);
      return v === null ? null : v.trim();
    };
    const result: SocialResult = {
      status: params.get("status") === "success" ? "success" : "error",
      provider: normalizeOAuthProvider(params.get("provider")),
      accountId: text("accountId"),
      email: text("email"),
      error: text("error"),
      attempt: text(DESKTOP_OAUTH_ATTEMPT_PARAM),
      source: windowLabel(),
    };
    if (!isInShell()) {
      if (result.status === "success" && result.provider && result.accountId && result.email) {
        setAuthSession({ isAuthenticated: true, accountId: result.accountId, email: result.email, provider: result.provider, profileHandle: null, profileName: null, accountRole: null, subscriptionTier: null, tokenBalance: null });
      }
      window.location.replace("/desktop/account");
      return;
    }
    void (async () => {
      try {
        window.localStorage.setItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY, JSON.stringify(result));
      } catch (e) {
        console.error("[desktop-oauth-callback] failed to persist desktop social login result", e);
      }
      await hideWindow().catch(() => null);
      await Promise.race([
        emit(DESKTOP_OAUTH_RESULT_EVENT, result).catch((e) => console.error("[desktop-oauth-callback] failed to forward desktop social login result", e)),
        new Promise((r) => setTimeout(r, 300)),
      ]);
      await closeWindow().catch(() => null);
    })();
  }, []);
  return <div className="flex h-screen items-center justify-center bg-[#0b0b0f] text-slate-300">Finishing sign-in...</div>;
}
