"use client";
import { useEffect, useState } from "react";
import { DeveloperSettingsHeader, EnvironmentCard, type EnvironmentOption } from "@/components/settings/EnvironmentSettings";
import { ENFORCE_CHECKSUM_SETTING } from "@/lib/stores/setup";
import type { DesktopEnvironment } from "@/lib/stores/environment";
import { useDesktopEnvironmentForm } from "./useDesktopEnvironmentForm";

export const DATA_CAPTURE_KEY = "pelmor.data-capture.enabled";

const OPTIONS: EnvironmentOption<DesktopEnvironment>[] = [
  { value: "production", title: "Production", description: "Connect this desktop app to the live Pelmor Studio cloud environment." },
  { value: "staging", title: "Staging", description: "Use staging services for pre-release validation and QA." },
  { value: "local", title: "Developer", description: "Point desktop traffic at local or custom Studio services during development." },
];

type Form = ReturnType<typeof useDesktopEnvironmentForm>;

function EndpointField({ form, label, value, set, hint, wide }: { form: Form; label: string; value: string; set: (v: string) => void; hint?: string; wide?: boolean }) {
  return (
    <label className={`block text-sm ${wide ? "md:col-span-2" : ""}`}>
      {label}
      <input className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-2" value={value} disabled={form.saving} onChange={(e) => set(e.target.value)} onBlur={form.blurred} />
      {hint && <span className="mt-1 block text-xs text-slate-400">{hint}</span>}
    </label>
  );
}

function EndpointsInUse({ form }: { form: Form }) {
  const { view, effective } = form;
  return (
    <>
      {form.environment === "local" && (
        <div className="mt-4 grid gap-3 md:grid-cols-2">
          <EndpointField form={form} label="GraphQL API URL" value={form.graphql} set={form.setGraphql} hint="Used for desktop GraphQL requests after sign-in." />
          <EndpointField form={form} label="Studio Web URL" value={form.studio} set={form.setStudio} hint="Used for Studio credential login through the website proxy." />
          <EndpointField form={form} label="Updater Manifest URL" value={form.manifest} set={form.setManifest} wide />
        </div>
      )}
      <dl className="mt-4 grid gap-2 rounded-xl bg-slate-950 p-4 text-sm">
        <dt className="text-slate-400">GraphQL API</dt>
        <dd>{view ? effective.graphqlApiUrl : "..."}</dd>
        <dt className="text-slate-400">Studio Website</dt>
        <dd>{view ? effective.studioWebUrl : "..."}</dd>
        <dt className="text-slate-400">Updater Manifest</dt>
        <dd>{view ? effective.updaterManifestUrl : "..."}</dd>
      </dl>
    </>
  );
}

function ChecksumSettingCard() {
  return (
    <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5" data-testid="checksum-setting">
      <h2 className="font-semibold">Runtime download checks</h2>
      <p className="text-sm text-slate-300">
        A runtime release is checked against its published SHA-256 checksum. When a release publishes none, the download cannot be verified: setup installs it and says so.
      </p>
      <p className="mt-2 text-sm text-slate-300">
        To refuse such a release instead, start Pelmor Studio with <code className="rounded bg-slate-950 px-1">{ENFORCE_CHECKSUM_SETTING}=1</code> in its environment.
      </p>
    </div>
  );
}

function DataCaptureCard() {
  const [capture, setCapture] = useState(true);
  useEffect(() => {
    try {
      setCapture(window.localStorage.getItem(DATA_CAPTURE_KEY) !== "false");
    } catch {
      // storage unavailable: keep the default
    }
  }, []);
  return (
    <div className="flex items-center justify-between rounded-2xl border border-slate-800 bg-slate-900 p-5">
      <div>
        <h2 className="font-semibold">Data capture</h2>
        <p className="text-sm text-slate-300">Allow sending telemetry data to help improve the product.</p>
      </div>
      <label className="flex items-center gap-2">
        <input
          type="checkbox"
          role="switch"
          aria-label="Allow sending telemetry data"
          checked={capture}
          onChange={(e) => {
            setCapture(e.target.checked);
            try {
              window.localStorage.setItem(DATA_CAPTURE_KEY, e.target.checked ? "true" : "false");
            } catch {
              // ignored
            }
          }}
        />
      </label>
    </div>
  );
}

export default function DeveloperSettingsPage() {
  const form = useDesktopEnvironmentForm();
  return (
    <div className="space-y-4 p-6 text-white">
      <DeveloperSettingsHeader
        area="Desktop Settings"
        summary="Switch Pelmor Studio between production, staging, and developer endpoints at runtime."
        backHref="/desktop/settings"
        backClassName="px-4 py-2"
      />
      <EnvironmentCard
        summary="The selected environment controls GraphQL, Studio sign-in, and desktop app update checks."
        loading={form.query.isLoading}
        failed={form.query.isError}
        options={OPTIONS}
        selected={form.environment}
        disabled={form.saving}
        selectedClassName="border-amber-400"
        onPick={form.pick}
      >
        {!form.query.isLoading && <EndpointsInUse form={form} />}
      </EnvironmentCard>
      <ChecksumSettingCard />
      <DataCaptureCard />
    </div>
  );
}
