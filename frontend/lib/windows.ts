import { windowLabel } from "./bridge";
import { invoke } from "./commands";
import type { WebviewWindowOptions } from "./pluginCommands";

// The shell's windows as the sign-in pages use them.

export { windowLabel };
export type { WebviewWindowOptions };

export const listWindows = () => invoke("plugin:window|get_all_windows");
/** Closes the window with the label, else the calling one. */
export const closeWindow = (label?: string) => (label === undefined ? invoke("plugin:window|close") : invoke("plugin:window|close", { label }));
export const hideWindow = () => invoke("plugin:window|hide");
export const openChildWindow = (options: WebviewWindowOptions) => invoke("plugin:webview|create_webview_window", { options });
