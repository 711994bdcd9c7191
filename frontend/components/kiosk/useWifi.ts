"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/commands";
import {
  ACCESS_DENIED_TEXT,
  addSavedWiFiSSID,
  connectToWiFi,
  dedupeNetworks,
  disconnectFromWiFi,
  getCurrentWiFiConnection,
  isAccessDenied,
  isSecuredNetwork,
  scanWiFiNetworks,
  type WifiNetwork,
} from "@/lib/wifi";
import { isSwitchUnderWay, ownSwitch } from "@/lib/connectionSwitch";

export const PAGE_ROWS = 12;
const RESCAN_MS = 3_000;

// The back end's texts may already carry the prefix; it is shown once.
const withPrefix = (prefix: string, text: string) => (text.startsWith(prefix) ? text : `${prefix}${text}`);

const connectFailureText = (text: string) => (isAccessDenied(text) ? ACCESS_DENIED_TEXT : isSwitchUnderWay(text) ? text : withPrefix("Connection failed: ", text));

// A scan again a while after a join or a leave, once the network has settled; none after the dialog closes.
function useRescanLater(isOpen: boolean, scan: () => Promise<void>, setSuccess: (text: string | null) => void) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!isOpen) return;
    return () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [isOpen]);
  return useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setSuccess(null);
      void scan();
    }, RESCAN_MS);
  }, [scan, setSuccess]);
}

// The networks around and the one joined, as the last scan that still counts found them.
function useWifiScan(setError: (text: string | null) => void) {
  const [networks, setNetworks] = useState<WifiNetwork[]>([]);
  const [shown, setShown] = useState(PAGE_ROWS);
  const [current, setCurrent] = useState<WifiNetwork | null>(null);
  const [scanning, setScanning] = useState(false);
  const generation = useRef(0);

  const scan = useCallback(async () => {
    const mine = ++generation.current;
    setScanning(true);
    setError(null);
    try {
      const [list, cur] = await Promise.all([scanWiFiNetworks(), getCurrentWiFiConnection()]);
      if (generation.current !== mine) return;
      setNetworks(dedupeNetworks(list ?? []));
      setShown(PAGE_ROWS);
      setCurrent(cur ?? null);
    } catch (e) {
      if (generation.current !== mine) return;
      const text = errorText(e);
      console.error("WiFi scan error:", text);
      setError(isAccessDenied(text) ? ACCESS_DENIED_TEXT : `Failed to scan networks: ${text}`);
    } finally {
      if (generation.current === mine) setScanning(false);
    }
  }, [setError]);

  return { networks, shown, setShown, current, setCurrent, scanning, generation, scan };
}

// The Wi-Fi dialog's state while it is open: the scan, the join being typed, and how the last step ended.
export function useWifi(isOpen: boolean) {
  const [selected, setSelected] = useState<WifiNetwork | null>(null);
  const [password, setPassword] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const { networks, shown, setShown, current, setCurrent, scanning, generation, scan } = useWifiScan(setError);

  const rescanLater = useRescanLater(isOpen, scan, setSuccess);

  useEffect(() => {
    if (!isOpen) return;
    setSelected(null);
    setPassword("");
    setSuccess(null);
    void scan();
    // A counter, not a node: the cleanup bumps the one the pending scans compare against.
    const scans = generation;
    return () => {
      scans.current++;
    };
  }, [isOpen, scan, generation]);

  const connect = async () => {
    if (!selected) return;
    setConnecting(true);
    setError(null);
    setSuccess(null);
    try {
      const text = await ownSwitch("wifi_connect", () => connectToWiFi(selected, isSecuredNetwork(selected) ? password : ""));
      setSuccess(text);
      addSavedWiFiSSID(selected.ssid);
      setPassword("");
      setSelected(null);
      rescanLater();
    } catch (e) {
      const text = errorText(e);
      console.error("WiFi connection error:", text);
      setError(connectFailureText(text));
    } finally {
      setConnecting(false);
    }
  };

  const disconnect = async () => {
    setDisconnecting(true);
    setError(null);
    setSuccess(null);
    try {
      setSuccess(await disconnectFromWiFi());
      setCurrent(null);
      rescanLater();
    } catch (e) {
      const text = errorText(e);
      console.error("WiFi disconnect error:", text);
      setError(isAccessDenied(text) ? ACCESS_DENIED_TEXT : withPrefix("Disconnect failed: ", text));
    } finally {
      setDisconnecting(false);
    }
  };

  const choose = (n: WifiNetwork) => {
    setSelected(n);
    setPassword("");
    setError(null);
    setSuccess(null);
  };

  const clear = () => {
    setSelected(null);
    setPassword("");
    setError(null);
  };

  return { networks, shown, setShown, selected, current, password, setPassword, scanning, connecting, disconnecting, error, success, scan, connect, disconnect, choose, clear };
}
