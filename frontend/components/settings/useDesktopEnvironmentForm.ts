"use client";
import { useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { LOCAL_DEFAULT_ENDPOINTS, ENVIRONMENT_ENDPOINTS } from "@/lib/settings";
import { saveDesktopEnvironmentSettings, useDesktopEnvironmentSettings, type DesktopEnvironment, type DesktopEnvironmentSettings } from "@/lib/stores/environment";

/** The desktop's environment and custom endpoints as edited on the page, each change saved. */
export function useDesktopEnvironmentForm() {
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

  const pick = (value: DesktopEnvironment) => {
    setEnvironment(value);
    void save(value);
  };
  // A custom endpoint is saved when its field loses focus, once it differs from what was sent.
  const blurred = () => {
    if (environment === "local" && keyOf("local") !== lastSent.current) void save("local");
  };
  const effective = environment === "local" ? { graphqlApiUrl: graphql, studioWebUrl: studio, updaterManifestUrl: manifest } : ENVIRONMENT_ENDPOINTS[environment];

  return { query, environment, graphql, setGraphql, studio, setStudio, manifest, setManifest, view, saving, pick, blurred, effective };
}
