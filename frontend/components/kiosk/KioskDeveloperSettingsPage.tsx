"use client";
import { useEffect, useMemo, useRef, useState } from "react";
import { DeveloperSettingsHeader, EnvironmentCard, type EnvironmentOption } from "@/components/settings/EnvironmentSettings";
import { useVirtualKeyboard } from "@/components/keyboard/VirtualKeyboardProvider";
import { errorText } from "@/lib/commands";
import { KIOSK_PRODUCTION_ENDPOINTS as PROD, saveKioskEnvironment, useKioskEnvironment } from "@/lib/kioskEnvironment";
import { notify } from "@/lib/notify";
import type { KioskEnvironmentSettingsView } from "@/lib/records";
import { DEVELOPMENT_HOST } from "@/lib/settings";

type Env = "production" | "staging" | "local";

const STAGING = {
  app: process.env.NEXT_PUBLIC_PELMOR_STAGING_STUDIO ?? "https://studio.staging.pelmor.example",
  api: process.env.NEXT_PUBLIC_PELMOR_STAGING_API ?? "https://api.staging.pelmor.example",
};
export const LOCAL_PORTAL = `http://${DEVELOPMENT_HOST}:3000`;
export const LOCAL_API = `http://${DEVELOPMENT_HOST}:5200`;

const OPTIONS: EnvironmentOption<Env>[] = [
  { value: "production", title: "Production", description: "Connect this kiosk to the live Pelmor Studio environment." },
  { value: "staging", title: "Staging", description: "Use the staging environment for pre-release validation." },
  { value: "local", title: "Local / Custom", description: "Point the kiosk at a local or custom host for development." },
];

function previewOf(environment: Env, portal: string, api: string): KioskEnvironmentSettingsView {
  const app = portal.trim() || LOCAL_PORTAL;
  const apiUrl = api.trim() || LOCAL_API;
  const names = { production: "Production", staging: "Staging", local: "Local" } as const;
  const badges = { production: null, staging: "Staging", local: "Local" } as const;
  const eff = environment === "production" ? PROD : environment === "staging" ? STAGING : { app, api: apiUrl };
  return { environment, displayName: names[environment], badgeLabel: badges[environment], customAppBaseUrl: app, customApiBaseUrl: apiUrl, appBaseUrl: eff.app, apiBaseUrl: eff.api };
}

export default function KioskDeveloperSettingsPage() {
  const query = useKioskEnvironment();
  const [environment, setEnvironment] = useState<Env>("local");
  const [portal, setPortal] = useState(LOCAL_PORTAL);
  const [api, setApi] = useState(LOCAL_API);
  const [preview, setPreview] = useState<KioskEnvironmentSettingsView | null>(null);
  const [saving, setSaving] = useState(false);
  const [hydrated, setHydrated] = useState(false);
  const latest = useRef({ hydrated: false, environment: "local" as Env, portal: LOCAL_PORTAL, api: LOCAL_API, savedPortal: "", savedApi: "" });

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
  const { isOpen: keyboardOpen } = useVirtualKeyboard();
  const keyboardWasOpen = useRef(false);
  // The save with the text and environment of this render, for the keyboard's close below, which
  // must not run again on each of them. (Next's bundled React has no useEffectEvent yet.)
  const saveOnClose = useRef<() => void>(() => undefined);
  useEffect(() => {
    saveOnClose.current = () => {
      if (environment === "local") saveTyped();
    };
  });
  useEffect(() => {
    if (keyboardWasOpen.current && !keyboardOpen) saveOnClose.current();
    keyboardWasOpen.current = keyboardOpen;
  }, [keyboardOpen]);
  // Leaving the page with unsaved local text still saves it.
  useEffect(
    () => () => {
      const l = latest.current;
      if (l.hydrated && l.environment === "local" && (l.portal.trim() !== l.savedPortal || l.api.trim() !== l.savedApi)) {
        saveKioskEnvironment({ environment: "local", customAppBaseUrl: l.portal, customApiBaseUrl: l.api }).catch((e) => console.error("Failed to save kiosk environment settings:", e));
      }
    },
    [],
  );

  const shownPreview = useMemo(() => preview, [preview]);
  const input = (label: string, value: string, set: (v: string) => void, hint: string, placeholder: string) => (
    <label className="block text-sm">
      {label}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3"
        inputMode="url"
        value={value}
        placeholder={placeholder}
        disabled={saving}
        onChange={(e) => set(e.target.value)}
        onBlur={saveTyped}
        onKeyDown={(e) => {
          if (e.key === "Enter") (e.target as HTMLInputElement).blur();
        }}
      />
      <span className="mt-1 block text-xs text-slate-400">{hint}</span>
    </label>
  );

  return (
    <div className="kiosk-scroll space-y-4 overflow-y-auto p-6 text-white">
      <DeveloperSettingsHeader
        area="Kiosk Settings"
        summary="Switch this robot between production, staging, and local Pelmor environments."
        backHref="/kiosk/settings"
        backClassName="px-5 py-3"
      />
      <EnvironmentCard
        summary="The selected environment controls cloud registration, API calls, and websocket relay defaults."
        loading={query.isLoading}
        failed={query.isError}
        options={OPTIONS}
        selected={environment}
        disabled={saving}
        selectedClassName="border-amber-400 bg-amber-500/10"
        onPick={(value) => {
          setEnvironment(value);
          void save(value, portal, api, true);
        }}
      >
        {environment === "local" && !query.isLoading && (
          <div className="mt-4 grid gap-3 md:grid-cols-2">
            {input("Local Portal URL", portal, setPortal, "This is the local website users open to enter the pairing code.", LOCAL_PORTAL.replace("http://", ""))}
            {input("Local API URL", api, setApi, "This powers pairing, session lookup, and the credential file used by the websocket relay.", LOCAL_API)}
          </div>
        )}
        <dl className="mt-4 grid gap-1 rounded-xl bg-slate-950 p-4 text-sm">
          <dt className="text-slate-400">{environment === "local" ? "Portal URL" : "App URL"}</dt>
          <dd data-testid="preview-app">{shownPreview?.appBaseUrl ?? "..."}</dd>
          <dt className="text-slate-400">API URL</dt>
          <dd data-testid="preview-api">{shownPreview?.apiBaseUrl ?? "..."}</dd>
        </dl>
      </EnvironmentCard>
    </div>
  );
}
