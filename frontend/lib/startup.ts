import { invoke, isInShell } from "./commands";

export type StartupTarget = "/kiosk/" | "/desktop/setup" | "/desktop/";

/** Where the start-up router sends the window once the mode is known. */
export async function decideStartupTarget(isKioskMode: boolean): Promise<StartupTarget> {
  if (isKioskMode) {
    console.log("Kiosk mode: pushing to /kiosk");
    return "/kiosk/";
  }
  if (!isInShell()) return "/desktop/";
  try {
    const [setup, app, runtime] = await Promise.all([
      invoke("setup_check"),
      invoke("desktop_update_check"),
      invoke("check_lerobot_update"),
    ]);
    const installed = setup?.installed !== false;
    const updateExists = app?.updateAvailable === true || runtime?.state === "update_available";
    if (!installed) console.log("Desktop mode: runtime setup required");
    else if (updateExists) console.log("Desktop mode: update available");
    else console.log("Desktop mode: app and runtime are up to date");
    return !installed || updateExists ? "/desktop/setup" : "/desktop/";
  } catch (error) {
    console.error("Failed to check startup status:", error);
    return "/desktop/";
  }
}
