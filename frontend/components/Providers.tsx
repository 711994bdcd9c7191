"use client";
import { PersistQueryClientProvider } from "@tanstack/react-query-persist-client";
import { useEffect, type ReactNode } from "react";
import { initFrontendLogger } from "@/lib/logger";
import {
  ACCESS_POINT_PASSWORD_KEY,
  PERSIST_MAX_AGE_MS,
  installWindowFocusListener,
  localStoragePersistor,
  persistDehydrateOptions,
  purgeNeverPersistedKeys,
  queryClient,
} from "@/lib/queryClient";
import { setupProcessShutdownListeners } from "@/lib/shutdown";
import { primeDesktopEnvironmentSettings } from "@/lib/stores/environment";
import { RobotStatusProvider } from "@/lib/stores/robotStatus";
import { VirtualKeyboardProvider } from "./keyboard/VirtualKeyboardProvider";

// Runs once per page load, before the provider restores anything.
if (typeof window !== "undefined") {
  purgeNeverPersistedKeys();
  queryClient.removeQueries({ queryKey: [...ACCESS_POINT_PASSWORD_KEY], exact: true });
  installWindowFocusListener();
}

export default function Providers({ children }: { children: ReactNode }) {
  useEffect(() => {
    // The entry and redirect pages have no frame, so the root starts the logger too.
    initFrontendLogger();
    primeDesktopEnvironmentSettings().catch(() => undefined);
    void setupProcessShutdownListeners();
  }, []);

  return (
    <PersistQueryClientProvider
      client={queryClient}
      persistOptions={{ persister: localStoragePersistor, maxAge: PERSIST_MAX_AGE_MS, dehydrateOptions: persistDehydrateOptions }}
    >
      <RobotStatusProvider>
        <VirtualKeyboardProvider>{children}</VirtualKeyboardProvider>
      </RobotStatusProvider>
    </PersistQueryClientProvider>
  );
}
