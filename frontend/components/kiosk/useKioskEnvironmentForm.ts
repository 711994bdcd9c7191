"use client";
import { useEffect, useRef, useState } from "react";
import { useVirtualKeyboard } from "@/components/keyboard/VirtualKeyboardProvider";
import { errorText } from "@/lib/commands";
import { KIOSK_PRODUCTION_ENDPOINTS as PROD, saveKioskEnvironment, useKioskEnvironment } from "@/lib/kioskEnvironment";
import { notify } from "@/lib/notify";
import type { KioskEnvironmentSettingsView } from "@/lib/records";
import { DEVELOPMENT_HOST } from "@/lib/settings";

export type Env = "production" | "staging" | "local";

const STAGING = {
  app: process.env.NEXT_PUBLIC_PELMOR_STAGING_STUDIO ?? "https://studio.staging.pelmor.example",
  api: process.env.NEXT_PUBLIC_PELMOR_STAGING_API ?? "https://api.staging.pelmor.example",
};
export const LOCAL_PORTAL = `http://${DEVELOPMENT_HOST}:3000`;
export const LOCAL_API = `http://${DEVELOPMENT_HOST}:5200`;

function previewOf(environment: Env, portal: string, api: string): KioskEnvironmentSettingsView {
  const app = portal.trim() || LOCAL_PORTAL;
  const apiUrl = api.trim() || LOCAL_API;
  const names = { production: "Production", staging: "Staging", local: "Local" } as const;
  const badges = { production: null, staging: "Staging", local: "Local" } as const;
  const eff = environment === "production" ? PROD : environment === "staging" ? STAGING : { app, api: apiUrl };
  return { environment, displayName: names[environment], badgeLabel: badges[environment], customAppBaseUrl: app, customApiBaseUrl: apiUrl, appBaseUrl: eff.app, apiBaseUrl: eff.api };
}

// The saved addresses' last values and the ones on screen, for the save when the page is left.
type Latest = { hydrated: boolean; environment: Env; portal: string; api: string; savedPortal: string; savedApi: string };

// The environment picked and the local addresses typed, saved as they are settled.
export function useKioskEnvironmentForm() {
  const query = useKioskEnvironment();
  const [environment, setEnvironment] = useState<Env>("local");
  const [portal, setPortal] = useState(LOCAL_PORTAL);
  const [api, setApi] = useState(LOCAL_API);
  const [preview, setPreview] = useState<KioskEnvironmentSettingsView | null>(null);
  const [saving, setSaving] = useState(false);
  const [hydrated, setHydrated] = useState(false);
  const latest = useRef<Latest>({ hydrated: false, environment: "local", portal: LOCAL_PORTAL, api: LOCAL_API, savedPortal: "", savedApi: "" });

  useEffect(() => {
    const v = query.data;
    if (!v) return;
    if (!hydrated) {
      setEnvironment(v.environment as Env);
      setPortal(v.customAppBaseUrl);
      setApi(v.customApiBaseUrl);
      setHydrated(true);
    }
    setPreview(v);
    latest.current.savedPortal = v.customAppBaseUrl;
    latest.current.savedApi = v.customApiBaseUrl;
  }, [query.data, hydrated]);

  useEffect(() => {
    if (hydrated) setPreview(previewOf(environment, portal, api));
    latest.current = { ...latest.current, hydrated, environment, portal, api };
  }, [environment, portal, api, hydrated]);

  const save = async (env: Env, portalText: string, apiText: string, withNotice: boolean) => {
    setSaving(true);
    try {
      const view = await saveKioskEnvironment({ environment: env, customAppBaseUrl: portalText, customApiBaseUrl: apiText });
      setPreview(view);
      setEnvironment(view.environment as Env);
      setPortal(view.customAppBaseUrl);
      setApi(view.customApiBaseUrl);
      if (withNotice) notify.success(`Environment updated\nPairing state and websocket credentials will now follow ${view.displayName}.`);
    } catch (e) {
      console.error("Failed to save kiosk environment settings:", e);
      notify.error(`Could not save developer settings\n${errorText(e) || "Failed to save developer settings"}`);
    } finally {
      setSaving(false);
    }
  };

  // A local address is saved (and so checked) when its field is left, Enter is pressed or the
  // on-screen keyboard is closed, never while it is still being typed: a half-typed address is not an
  // error. One save per text, however many of those happen together.
  const requested = useRef<string | null>(null);
  const saveTyped = () => {
    const saved = query.data;
    if (saved && portal.trim() === saved.customAppBaseUrl && api.trim() === saved.customApiBaseUrl) return;
    const key = `${portal.trim()}\n${api.trim()}`;
    if (requested.current === key) return;
    requested.current = key;
    void save("local", portal, api, false).finally(() => {
      requested.current = null;
    });
  };
  useSaveOnKeyboardClose(() => {
    if (environment === "local") saveTyped();
  });
  useSaveOnLeave(latest);

  return { query, environment, setEnvironment, portal, setPortal, api, setApi, preview, saving, save, saveTyped };
}

function useSaveOnKeyboardClose(saveNow: () => void) {
  const { isOpen: keyboardOpen } = useVirtualKeyboard();
  const keyboardWasOpen = useRef(false);
  // The save with the text and environment of this render, for the keyboard's close below, which
  // must not run again on each of them. (Next's bundled React has no useEffectEvent yet.)
  const saveOnClose = useRef<() => void>(() => undefined);
  useEffect(() => {
    saveOnClose.current = saveNow;
  });
  useEffect(() => {
    if (keyboardWasOpen.current && !keyboardOpen) saveOnClose.current();
    keyboardWasOpen.current = keyboardOpen;
  }, [keyboardOpen]);
}

function useSaveOnLeave(latest: React.RefObject<Latest>) {
  // Leaving the page with unsaved local text still saves it.
  useEffect(
    () => () => {
      const l = latest.current;
      if (l.hydrated && l.environment === "local" && (l.portal.trim() !== l.savedPortal || l.api.trim() !== l.savedApi)) {
        saveKioskEnvironment({ environment: "local", customAppBaseUrl: l.portal, customApiBaseUrl: l.api }).catch((e) => console.error("Failed to save kiosk environment settings:", e));
      }
    },
    [latest],
  );
}
