import { chromium, type Browser, type LaunchOptions } from "playwright-core";

/** How the browser tests start Chromium: headless, nothing of its own on the network. */
export const CHROMIUM: LaunchOptions = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
};

export function launchChromium(): Promise<Browser> {
  return chromium.launch(CHROMIUM);
}
