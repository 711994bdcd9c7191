"use client";
import { useEffect, useRef, useState } from "react";
import { DeveloperSettingsHeader, EnvironmentCard, type EnvironmentOption } from "@/components/settings/EnvironmentSettings";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { LOCAL_DEFAULT_ENDPOINTS, ENVIRONMENT_ENDPOINTS } from "@/lib/settings";
import { ENFORCE_CHECKSUM_SETTING } from "@/lib/stores/setup";
import { saveDesktopEnvironmentSettings, useDesktopEnvironmentSettings, type DesktopEnvironment, type DesktopEnvironmentSettings } from "@/lib/stores/environment";

export const DATA_CAPTURE_KEY = "pelmor.data-capture.enabled";

const OPTIONS: EnvironmentOption<DesktopEnvironment>[] = [
  { value: "production", title: "Production", description: "Connect this desktop app to the live Pelmor Studio cloud environment." },
  { value: "staging", title: "Staging", description: "Use staging services for pre-release validation and QA." },
  { value: "local", title: "Developer", description: "Point desktop traffic at local or custom Studio services during development." },
];

export default function DeveloperSettingsPage() {
  const query = useDesktopEnvironmentSettings();
  const [environment, setEnvironment] = useState<DesktopEnvironment>("production");
  const [graphql, setGraphql] = useState(LOCAL_DEFAULT_ENDPOINTS.graphqlApiUrl);
  const [studio, setStudio] = useState(LOCAL_DEFAULT_ENDPOINTS.studioWebUrl);
  const [manifest, setManifest] = useState(LOCAL_DEFAULT_ENDPOINTS.updaterManifestUrl);
  const [view, setView] = useState<DesktopEnvironmentSettings | null>(null);
  const [saving, setSaving] = useState(false);
  // A field's blur saves only what changed since the last save was sent: the fields are disabled
  // while a save runs, and disabling the focused one blurs it (at the browser's next frame, maybe after
  // the save is through), and a refused value would otherwise be sent and refused again on every blur.
  // A save asked for while one runs is sent once that one is through, with the fields as they are then.
  const savingNow = useRef(false);
  const lastSent = useRef<string | null>(null);
  const saveAgain = useRef<DesktopEnvironment | null>(null);
  const fields = useRef({ graphql, studio, manifest });
  fields.current = { graphql, studio, manifest };
  const keyOf = (env: DesktopEnvironment) => JSON.stringify([env, fields.current.graphql, fields.current.studio, fields.current.manifest]);
  const [capture, setCapture] = useState(true);

  const take = (v: DesktopEnvironmentSettings) => {
    setEnvironment(v.environment);
    setGraphql(v.customGraphqlApiUrl);
    setStudio(v.customStudioWebUrl);
    setManifest(v.customUpdaterManifestUrl);
    setView(v);
  };

  useEffect(() => {
    if (query.data) take(query.data);
  }, [query.data]);

  useEffect(() => {
    try {
      setCapture(window.localStorage.getItem(DATA_CAPTURE_KEY) !== "false");
    } catch {
      // storage unavailable: keep the default
    }
  }, []);

  const save = async (env: DesktopEnvironment) => {
    if (savingNow.current) {
      saveAgain.current = env;
      return;
    }
    savingNow.current = true;
    setSaving(true);
    lastSent.current = keyOf(env);
    const sent = fields.current;
    try {
      const next = await saveDesktopEnvironmentSettings({
        environment: env,
        teleopLogLevel: view?.teleopLogLevel ?? query.data?.teleopLogLevel,
        customGraphqlApiUrl: sent.graphql,
        customStudioWebUrl: sent.studio,
        customUpdaterManifestUrl: sent.manifest,
      });
      take(next);
      notify.success(`Desktop environment updated\nPelmor Studio now points at ${next.displayName}.`);
    } catch (e) {
      console.error("Failed to save desktop environment settings:", e);
      const text = errorText(e);
      notify.error(`Could not save developer settings\n${text || "Failed to save developer settings"}`);
    } finally {
      savingNow.current = false;
      setSaving(false);
      const again = saveAgain.current;
      saveAgain.current = null;
      if (again && keyOf(again) !== lastSent.current) void save(again);
    }
  };

  const effective =
    environment === "local"
      ? { graphqlApiUrl: graphql, studioWebUrl: studio, updaterManifestUrl: manifest }
      : ENVIRONMENT_ENDPOINTS[environment];
  const field = (label: string, value: string, set: (v: string) => void, hint?: string, wide?: boolean) => (
    <label className={`block text-sm ${wide ? "md:col-span-2" : ""}`}>
      {label}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-2"
        value={value}
        disabled={saving}
        onChange={(e) => set(e.target.value)}
        onBlur={() => {
          if (environment === "local" && keyOf("local") !== lastSent.current) void save("local");
        }}
      />
      {hint && <span className="mt-1 block text-xs text-slate-400">{hint}</span>}
    </label>
  );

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
        loading={query.isLoading}
        failed={query.isError}
        options={OPTIONS}
        selected={environment}
        disabled={saving}
        selectedClassName="border-amber-400"
        onPick={(value) => {
          setEnvironment(value);
          void save(value);
        }}
      >
        {!query.isLoading && (
          <>
            {environment === "local" && (
              <div className="mt-4 grid gap-3 md:grid-cols-2">
                {field("GraphQL API URL", graphql, setGraphql, "Used for desktop GraphQL requests after sign-in.")}
                {field("Studio Web URL", studio, setStudio, "Used for Studio credential login through the website proxy.")}
                {field("Updater Manifest URL", manifest, setManifest, undefined, true)}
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
        )}
      </EnvironmentCard>
      <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5" data-testid="checksum-setting">
        <h2 className="font-semibold">Runtime download checks</h2>
        <p className="text-sm text-slate-300">
          A runtime release is checked against its published SHA-256 checksum. When a release publishes none, the download cannot be verified: setup installs it and says so.
        </p>
        <p className="mt-2 text-sm text-slate-300">
          To refuse such a release instead, start Pelmor Studio with <code className="rounded bg-slate-950 px-1">{ENFORCE_CHECKSUM_SETTING}=1</code> in its environment.
        </p>
      </div>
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
    </div>
  );
}
