import { invoke, isInShell } from "./commands";
import { queryClient } from "./queryClient";
import { APP_UPDATE_STATUS_KEY } from "./stores/appUpdate";
import { LEROBOT_UPDATE_KEY, RUNTIME_CHECK_KEY } from "./stores/setup";

export type StartupTarget = "/kiosk/" | "/desktop/setup" | "/desktop/";

/**
 * How long the router waits for its checks before it shows a page. Two of them ask the network,
 * which may accept a connection and then never answer; they go on in the background.
 */
export const STARTUP_CHECK_LIMIT_MS = 3_000;

/** Where the start-up router sends the window once the mode is known. */
export async function decideStartupTarget(isKioskMode: boolean, limitMs: number = STARTUP_CHECK_LIMIT_MS): Promise<StartupTarget> {
  if (isKioskMode) {
    console.log("Kiosk mode: pushing to /kiosk");
    return "/kiosk/";
  }
  if (!isInShell()) return "/desktop/";
  // The local check alone is kept apart: it still decides when the network ones are late.
  let local: { installed?: boolean } | undefined;
  const setupCheck = invoke("setup_check").then((answer) => {
    local = answer;
    return answer;
  });
  const checks = Promise.all([setupCheck, invoke("desktop_update_check"), invoke("check_lerobot_update")]);
  // Answers that come after the page was chosen still reach the pages that show them.
  void checks
    .then(([setup, app, runtime]) => {
      queryClient.setQueryData(RUNTIME_CHECK_KEY, setup);
      queryClient.setQueryData(APP_UPDATE_STATUS_KEY, app);
      queryClient.setQueryData(LEROBOT_UPDATE_KEY, runtime);
    })
    .catch(() => undefined);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<"late">((resolve) => {
    timer = setTimeout(() => resolve("late"), limitMs);
  });
  try {
    const answers = await Promise.race([checks, late]);
    if (answers === "late") {
      const installed = local?.installed !== false;
      console.log(installed ? "Desktop mode: start-up checks are still running" : "Desktop mode: runtime setup required");
      return installed ? "/desktop/" : "/desktop/setup";
    }
    const [setup, app, runtime] = answers;
    const installed = setup?.installed !== false;
    const updateExists = app?.updateAvailable === true || runtime?.state === "update_available";
    if (!installed) console.log("Desktop mode: runtime setup required");
    else if (updateExists) console.log("Desktop mode: update available");
    else console.log("Desktop mode: app and runtime are up to date");
    return !installed || updateExists ? "/desktop/setup" : "/desktop/";
  } catch (error) {
    console.error("Failed to check startup status:", error);
    return "/desktop/";
  } finally {
    clearTimeout(timer);
  }
}
