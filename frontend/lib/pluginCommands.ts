// The shell's own "plugin:<module>|<command>" calls that the pages use (src/shell/README.md). They are
// not back-end commands, so they are listed here by hand beside the generated map.

export interface UpdaterUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: { force?: boolean } | null;
}

/** A child window as the shell opens it; sizes in pixels. */
export interface WebviewWindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  center?: boolean;
  focus?: boolean;
  resizable?: boolean;
  maximizable?: boolean;
  minimizable?: boolean;
}

export interface PluginArgs {
  "plugin:app|version": {};
  "plugin:dialog|message": { message: string; title?: string; kind?: "info" | "warning" | "error" };
  "plugin:dialog|confirm": { message: string; title?: string };
  "plugin:opener|open_url": { url: string };
  "plugin:opener|open_path": { path: string };
  "plugin:process|restart": {};
  "plugin:updater|check": {};
  "plugin:updater|download_and_install": { channel: string };
  "plugin:window|get_all_windows": {};
  "plugin:window|close": { label?: string };
  "plugin:window|hide": { label?: string };
  "plugin:webview|create_webview_window": { options: WebviewWindowOptions };
}

export interface PluginAnswers {
  "plugin:app|version": string;
  "plugin:dialog|message": null;
  "plugin:dialog|confirm": boolean;
  "plugin:opener|open_url": null;
  "plugin:opener|open_path": null;
  "plugin:process|restart": null;
  "plugin:updater|check": UpdaterUpdate | null;
  "plugin:updater|download_and_install": null;
  "plugin:window|get_all_windows": string[];
  "plugin:window|close": null;
  "plugin:window|hide": null;
  "plugin:webview|create_webview_window": null;
}

export type PluginName = keyof PluginArgs;
