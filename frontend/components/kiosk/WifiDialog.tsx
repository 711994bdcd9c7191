"use client";
import { isolated } from "@/lib/outsideText";
import { useCallback, useEffect, useRef, useState } from "react";
import { FaCheck, FaLock, FaLockOpen, FaTriangleExclamation, FaWifi, FaXmark } from "react-icons/fa6";
import Spinner from "@/components/Spinner";
import { useDialogFocus } from "@/components/common/useDialogFocus";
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
  signalBars,
  sortNetworks,
  type WifiNetwork,
} from "@/lib/wifi";
import { cancelConnectionSwitch, isSwitchUnderWay, ownSwitch } from "@/lib/connectionSwitch";
import { kioskAddressText } from "./kioskAddress";

const PAGE_ROWS = 12;

// The back end's texts may already carry the prefix; it is shown once.
const withPrefix = (prefix: string, text: string) => (text.startsWith(prefix) ? text : `${prefix}${text}`);
const RESCAN_MS = 3_000;

function SignalBars({ strength }: { strength: number }) {
  const lit = signalBars(strength);
  const colour = strength >= 75 ? "bg-green-400" : strength >= 50 ? "bg-lime-400" : strength >= 25 ? "bg-amber-400" : "bg-rose-400";
  return (
    <span className="flex items-end gap-0.5" aria-label={`Signal ${strength}%`} role="img">
      {[1, 2, 3, 4].map((i) => (
        <span key={i} className={`w-1.5 rounded-sm ${i <= lit ? colour : "bg-slate-600"}`} style={{ height: `${4 + i * 4}px` }} />
      ))}
    </span>
  );
}

export default function WifiDialog({ isOpen, onClose, ipAddress }: { isOpen: boolean; onClose: () => void; ipAddress?: string | null }) {
  const [mounted, setMounted] = useState(false);
  const [networks, setNetworks] = useState<WifiNetwork[]>([]);
  const [shown, setShown] = useState(PAGE_ROWS);
  const [selected, setSelected] = useState<WifiNetwork | null>(null);
  const [current, setCurrent] = useState<WifiNetwork | null>(null);
  const [password, setPassword] = useState("");
  const [scanning, setScanning] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => setMounted(true), []);
  // Focus moves in and stays inside, Escape closes, and focus goes back to the top-bar button.
  useDialogFocus(isOpen && mounted, dialog, onClose);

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
  }, []);

  const rescanLater = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setSuccess(null);
      void scan();
    }, RESCAN_MS);
  }, [scan]);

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
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [isOpen, scan]);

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
      setError(isAccessDenied(text) ? ACCESS_DENIED_TEXT : isSwitchUnderWay(text) ? text : withPrefix("Connection failed: ", text));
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

  if (!mounted || !isOpen) return null;
  const sorted = sortNetworks(networks);
  const rows = sorted.slice(0, shown);
  const secured = selected ? isSecuredNetwork(selected) : false;
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 120 && !scanning && shown < sorted.length) {
      setShown((n) => Math.min(n + PAGE_ROWS, sorted.length));
    }
  };

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/60" onClick={onClose} data-testid="wifi-backdrop">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="wifi-dialog-title"
        tabIndex={-1}
        className="flex h-[85vh] w-[min(720px,95vw)] flex-col rounded-2xl border border-slate-700 bg-slate-900 p-5 text-white outline-none"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="mb-3 flex items-center justify-between">
          <div className="flex items-center gap-3">
            <FaWifi className="text-2xl text-sky-400" />
            <div>
              <h2 id="wifi-dialog-title" className="text-xl font-bold">
                Wi-Fi
              </h2>
              <p className="text-sm text-slate-400">{kioskAddressText(ipAddress)}</p>
            </div>
          </div>
          <button type="button" aria-label="Close Wi-Fi settings" className="rounded-lg p-3 text-xl" onClick={onClose}>
            <FaXmark />
          </button>
        </div>
        {error && (
          <p className="mb-2 flex items-center gap-2 rounded-lg bg-red-500/15 p-3 text-red-300">
            <FaTriangleExclamation /> {isolated(error)}
          </p>
        )}
        {success && (
          <p className="mb-2 flex items-center gap-2 rounded-lg bg-green-500/15 p-3 text-green-300">
            <FaCheck /> {success}
          </p>
        )}
        {current && (
          <div className="mb-3 flex items-center justify-between rounded-xl bg-green-500/10 p-3">
            <div className="flex items-center gap-3">
              <span className="h-3 w-3 animate-pulse rounded-full bg-green-400" />
              <div>
                <p>Connected to {isolated(current.ssid)}</p>
                {current.signal_strength > 0 && (
                  <p className="flex items-center gap-2 text-sm text-slate-300">
                    Signal: {current.signal_strength}% <SignalBars strength={current.signal_strength} />
                  </p>
                )}
              </div>
            </div>
            <button type="button" className="rounded-lg bg-red-600 px-4 py-3 font-semibold" disabled={disconnecting} onClick={() => void disconnect()}>
              {disconnecting ? (
                <span className="flex items-center gap-2">
                  <Spinner /> Disconnecting...
                </span>
              ) : (
                "Disconnect"
              )}
            </button>
          </div>
        )}
        <div className="mb-2 flex items-center justify-between">
          <span className="text-slate-300">
            {networks.length} {networks.length === 1 ? "network" : "networks"} found
          </span>
          <button type="button" className="min-h-11 min-w-11 rounded-lg border border-slate-600 px-4 py-2" disabled={scanning} onClick={() => void scan()}>
            {scanning ? (
              <span className="flex items-center gap-2">
                <Spinner /> Scanning...
              </span>
            ) : (
              "Refresh"
            )}
          </button>
        </div>
        {selected && selected.ssid !== current?.ssid && (
          <div className="mb-3 rounded-xl border border-sky-700 bg-sky-900/20 p-3">
            <h3 className="mb-2 font-semibold">Connect to &quot;{isolated(selected.ssid)}&quot;</h3>
            {secured ? (
              <label className="block text-sm">
                Password
                <input
                  type="password"
                  placeholder="Enter WiFi password"
                  className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3"
                  value={password}
                  disabled={connecting}
                  onChange={(e) => setPassword(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && password !== "") void connect();
                  }}
                />
              </label>
            ) : (
              <p className="text-sm text-slate-300">This is an open network (no password required)</p>
            )}
            <div className="mt-3 flex gap-2">
              <button type="button" className="rounded-lg bg-sky-700 text-white px-4 py-3 font-semibold" disabled={connecting || (secured && password === "")} onClick={() => void connect()}>
                {connecting ? (
                  <span className="flex items-center gap-2">
                    <Spinner /> Connecting...
                  </span>
                ) : (
                  "Connect"
                )}
              </button>
              {connecting ? (
                <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" onClick={() => void cancelConnectionSwitch().catch((e) => console.error("Failed to cancel the Wi-Fi join:", e))}>
                  Cancel
                </button>
              ) : (
                <button
                  type="button"
                  className="rounded-lg border border-slate-600 px-4 py-3"
                  onClick={() => {
                    setSelected(null);
                    setPassword("");
                    setError(null);
                  }}
                >
                  Clear
                </button>
              )}
            </div>
          </div>
        )}
        <div className="kiosk-scroll wifi-network-list min-h-0 flex-1 overflow-y-auto" style={{ scrollbarGutter: "stable", scrollbarWidth: "auto" }} onScroll={onScroll} data-testid="wifi-list">
          {networks.length === 0 && scanning ? (
            <p className="flex items-center gap-2 p-4 text-slate-300">
              <Spinner /> Looking for nearby networks…
            </p>
          ) : networks.length === 0 ? (
            <p className="p-4 text-slate-400">No networks found. Refresh to scan again.</p>
          ) : (
            <ul>
              {rows.map((n) => {
                const isCurrent = current?.ssid === n.ssid;
                const isSelected = selected?.ssid === n.ssid;
                return (
                  <li key={n.ssid}>
                    <button
                      type="button"
                      className={`flex w-full items-center justify-between gap-3 border-b border-slate-800 px-3 py-4 text-left ${isCurrent ? "bg-green-500/10" : isSelected ? "bg-sky-500/15" : ""}`}
                      onClick={() => {
                        if (isCurrent) return;
                        setSelected(n);
                        setPassword("");
                        setError(null);
                        setSuccess(null);
                      }}
                    >
                      <span className="flex items-center gap-3">
                        {isCurrent ? <span className="h-3 w-3 animate-pulse rounded-full bg-green-400" /> : isSecuredNetwork(n) ? <FaLock /> : <FaLockOpen />}
                        <span>
                          <span className="block">
                            {isolated(n.ssid)}
                            {isCurrent && <span className="ml-2 rounded bg-green-700 px-2 py-0.5 text-xs">Connected</span>}
                          </span>
                          <span className="block text-xs text-slate-400">{n.security}</span>
                        </span>
                      </span>
                      <span className="flex items-center gap-2">
                        <SignalBars strength={n.signal_strength} /> {n.signal_strength}%
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {sorted.length > shown && !scanning && (
            <p className="p-3 text-center text-sm text-slate-400">
              Showing {shown} of {sorted.length}. Scroll to load more.
            </p>
          )}
        </div>
      </div>
    </div>
  );
}
