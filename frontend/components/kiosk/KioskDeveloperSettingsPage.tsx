"use client";
import { DeveloperSettingsHeader, EnvironmentCard, type EnvironmentOption } from "@/components/settings/EnvironmentSettings";
import { LOCAL_API, LOCAL_PORTAL, useKioskEnvironmentForm, type Env } from "./useKioskEnvironmentForm";

const OPTIONS: EnvironmentOption<Env>[] = [
  { value: "production", title: "Production", description: "Connect this kiosk to the live Pelmor Studio environment." },
  { value: "staging", title: "Staging", description: "Use the staging environment for pre-release validation." },
  { value: "local", title: "Local / Custom", description: "Point the kiosk at a local or custom host for development." },
];

type UrlFieldProps = { label: string; value: string; set: (v: string) => void; hint: string; placeholder: string; disabled: boolean; onSettle: () => void };

function UrlField({ label, value, set, hint, placeholder, disabled, onSettle }: UrlFieldProps) {
  return (
    <label className="block text-sm">
      {label}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3"
        inputMode="url"
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => set(e.target.value)}
        onBlur={onSettle}
        onKeyDown={(e) => {
          if (e.key === "Enter") (e.target as HTMLInputElement).blur();
        }}
      />
      <span className="mt-1 block text-xs text-slate-400">{hint}</span>
    </label>
  );
}

export default function KioskDeveloperSettingsPage() {
  const { query, environment, setEnvironment, portal, setPortal, api, setApi, preview, saving, save, saveTyped } = useKioskEnvironmentForm();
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
            <UrlField label="Local Portal URL" value={portal} set={setPortal} hint="This is the local website users open to enter the pairing code." placeholder={LOCAL_PORTAL.replace("http://", "")} disabled={saving} onSettle={saveTyped} />
            <UrlField label="Local API URL" value={api} set={setApi} hint="This powers pairing, session lookup, and the credential file used by the websocket relay." placeholder={LOCAL_API} disabled={saving} onSettle={saveTyped} />
          </div>
        )}
        <dl className="mt-4 grid gap-1 rounded-xl bg-slate-950 p-4 text-sm">
          <dt className="text-slate-400">{environment === "local" ? "Portal URL" : "App URL"}</dt>
          <dd data-testid="preview-app">{preview?.appBaseUrl ?? "..."}</dd>
          <dt className="text-slate-400">API URL</dt>
          <dd data-testid="preview-api">{preview?.apiBaseUrl ?? "..."}</dd>
        </dl>
      </EnvironmentCard>
    </div>
  );
}
