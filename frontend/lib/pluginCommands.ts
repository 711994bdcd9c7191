// The shell's own "plugin:<module>|<command>" calls that the pages use (src/shell/README.md). They are
// not back-end commands, so they are listed here by hand beside the generated map.

export interface UpdaterUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: { force?: boolean } | null;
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
}

export type PluginName = keyof PluginArgs;
