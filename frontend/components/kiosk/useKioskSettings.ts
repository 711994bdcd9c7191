"use client";
import { useEffect, useRef, useState } from "react";
import {
  changePiPassword,
  generateSystemPassword,
  getPiUsername,
  connectionFailureText,
  saveAccessPointCredentials,
  setAccessPointEnabled,
  startAccessPoint,
  useGetAccessPointEnabled,
  useGetAccessPointPassword,
  useGetAccessPointSSID,
} from "@/lib/accessPoint";
import { errorText, isInShell } from "@/lib/commands";
import { cancelConnectionSwitch, cancelledSwitchText, ownSwitch, switchUnderWayText, useConnectionSwitch, type SwitchKind } from "@/lib/connectionSwitch";
import { notify } from "@/lib/notify";
import { wantFastSystemInfo } from "@/lib/stores/systemInfo";
import { getSavedWiFiSSIDs, startWiFiMode } from "@/lib/wifi";

// The robot's login: its user name and a new password being written down and saved.
export function useRobotPassword() {
  const [username, setUsername] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [newPassword, setNewPassword] = useState("");
  const [savingPassword, setSavingPassword] = useState(false);

  useEffect(() => {
    if (!isInShell()) return;
    const release = wantFastSystemInfo();
    getPiUsername()
      .then((name) => setUsername(name))
      .catch(() => {
        console.warn("Could not fetch Raspberry Pi username. Using default.");
        setUsername("unknown");
      });
    return release;
  }, []);

  // A system tool can hang (sudo waiting on something): Cancel stops the page waiting, and the late
  // answer still says how the change ended.
  const passwordAttempt = useRef(0);
  const savePassword = async () => {
    const attempt = ++passwordAttempt.current;
    const current = () => passwordAttempt.current === attempt;
    setSavingPassword(true);
    try {
      await changePiPassword(username ?? "unknown", newPassword);
      notify.success(`Password for ${username ?? "unknown"} updated successfully! Make sure you wrote it down.`);
      if (current()) {
        setEditing(false);
        setNewPassword("");
      }
    } catch (e) {
      console.error("Failed to save password:", e);
      notify.error(`Failed to save password: ${errorText(e)}`);
    } finally {
      if (current()) setSavingPassword(false);
    }
  };
  const cancelPassword = () => {
    ++passwordAttempt.current;
    setSavingPassword(false);
    setEditing(false);
    setNewPassword("");
  };
  const startEditing = () => {
    setNewPassword(generateSystemPassword());
    setEditing(true);
  };
  const randomize = () => setNewPassword(generateSystemPassword());

  return { username, editing, newPassword, setNewPassword, savingPassword, savePassword, cancelPassword, startEditing, randomize };
}

// A switch Cancel ended: told as what it is, no failure; the program that was stopped goes to the log.
function tellCancelled(kind: SwitchKind, e: unknown): boolean {
  const text = cancelledSwitchText(kind, errorText(e));
  if (!text) return false;
  console.info("Network switch cancelled:", errorText(e));
  notify.info(text);
  return true;
}

async function switchToWifi() {
  try {
    const answer = await ownSwitch("wifi", () => startWiFiMode(getSavedWiFiSSIDs()[0] ?? ""));
    if (answer === "SUCCESS") {
      setAccessPointEnabled(false);
      notify.success("WiFi mode activated successfully");
    } else {
      setAccessPointEnabled(true);
      notify.error("Failed to set WiFi mode");
    }
  } catch (e) {
    if (tellCancelled("wifi", e)) return;
    console.error("Failed to set WiFi mode:", e);
    notify.error(`Failed to set WiFi mode: ${connectionFailureText(errorText(e))}`);
  }
}

async function switchToAccessPoint(ssid: string, apPassword: string) {
  try {
    await saveAccessPointCredentials(ssid, apPassword);
    const answer = await ownSwitch("access_point", () => startAccessPoint(ssid, apPassword));
    if (answer) {
      setAccessPointEnabled(true);
      notify.success("Access Point mode activated successfully");
    } else {
      setAccessPointEnabled(false);
      notify.error("Failed to set Access Point mode");
    }
  } catch (e) {
    if (tellCancelled("access_point", e)) return;
    console.error("Failed to set access point mode:", e);
    notify.error(`Failed to set access point mode: ${connectionFailureText(errorText(e))}`);
  }
}

async function cancelSwitch() {
  try {
    await cancelConnectionSwitch();
  } catch (e) {
    console.error("Failed to cancel the network switch:", e);
    notify.error(`Failed to cancel the network switch: ${errorText(e)}`);
  }
}

// The access point's name and password, and the switch between it and joining a network.
export function useAccessPoint() {
  const enabled = useGetAccessPointEnabled();
  const ssidQuery = useGetAccessPointSSID();
  const passwordQuery = useGetAccessPointPassword();
  const [ssid, setSsid] = useState("");
  const [apPassword, setApPassword] = useState("");
  // The switch this page asked for; the back end's state tells of one asked for before this page load.
  const [switching, setSwitching] = useState<SwitchKind | null>(null);
  const switchState = useConnectionSwitch();
  const runningKind: SwitchKind | null = switching ?? (switchState.data?.running ? (switchState.data.kind ?? "access_point") : null);
  const [savingAp, setSavingAp] = useState(false);
  const on = enabled.data === true;

  useEffect(() => {
    if (ssidQuery.data !== undefined) setSsid(ssidQuery.data);
  }, [ssidQuery.data]);
  useEffect(() => {
    if (passwordQuery.data !== undefined) setApPassword(passwordQuery.data);
  }, [passwordQuery.data]);

  const refuse = (): boolean => {
    if (!ssid.trim()) {
      notify.error("SSID is required");
      return true;
    }
    if (!apPassword) {
      notify.error("Password is required");
      return true;
    }
    return false;
  };

  const toggle = async () => {
    // One switch at a time: a second touch is refused with the back end's own words.
    if (runningKind) {
      notify.error(switchUnderWayText(runningKind));
      return;
    }
    if (!on && refuse()) return;
    setSwitching(on ? "wifi" : "access_point");
    try {
      await (on ? switchToWifi() : switchToAccessPoint(ssid, apPassword));
    } finally {
      setSwitching(null);
    }
  };

  const saveAp = async () => {
    if (refuse()) return;
    setSavingAp(true);
    try {
      await saveAccessPointCredentials(ssid, apPassword);
      // Saving runs no script: with the access point off, the values wait for it.
      if (on) notify.success("Access point configured successfully");
      else notify.successWithNote("Access point configured successfully", "Saved. Used when Access Point Mode is on.");
    } catch (e) {
      console.error("Failed to save access point values:", e);
      notify.error(`Failed to save access point values: ${errorText(e)}`);
    } finally {
      setSavingAp(false);
    }
  };

  const startedAt = switching ? null : switchState.data?.started_at;
  return { on, ssid, setSsid, apPassword, setApPassword, runningKind, startedAt, savingAp, toggle, cancelSwitch, saveAp };
}
