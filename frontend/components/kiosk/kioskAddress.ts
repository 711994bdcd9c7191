import { ipAddressText } from "@/lib/stores/systemInfo";

/**
 * The top bar's and the Wi-Fi dialog's address: "No address yet" where there is none, since no
 * address is not no network (the Wi-Fi may be joined with its address still on its way).
 */
export function kioskAddressText(ip: string | null | undefined): string {
  const shown = ipAddressText(ip);
  return shown === "Disconnected" ? "No address yet" : shown;
}
