"use client";
import { isolated } from "@/lib/outsideText";
import { FaCheck, FaLock, FaLockOpen, FaTriangleExclamation, FaWifi, FaXmark } from "react-icons/fa6";
import Spinner from "@/components/Spinner";
import { isSecuredNetwork, signalBars, type WifiNetwork } from "@/lib/wifi";
import { cancelConnectionSwitch } from "@/lib/connectionSwitch";
import { ipAddressText } from "@/lib/stores/systemInfo";

export function SignalBars({ strength }: { strength: number }) {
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

// A button's label, or a spinner with the word for what it is doing.
function Busy({ busy, label, doing }: { busy: boolean; label: string; doing: string }) {
  return busy ? (
    <span className="flex items-center gap-2">
      <Spinner />
      {` ${doing}`}
    </span>
  ) : (
    label
  );
}

export function WifiHeader({ ipAddress, onClose }: { ipAddress?: string | null; onClose: () => void }) {
  return (
    <div className="mb-3 flex items-center justify-between">
      <div className="flex items-center gap-3">
        <FaWifi className="text-2xl text-sky-400" />
        <div>
          <h2 id="wifi-dialog-title" className="text-xl font-bold">
            Wi-Fi
          </h2>
          <p className="text-sm text-slate-400">{ipAddressText(ipAddress)}</p>
        </div>
      </div>
      <button type="button" aria-label="Close Wi-Fi settings" className="rounded-lg p-3 text-xl" onClick={onClose}>
        <FaXmark />
      </button>
    </div>
  );
}

export function WifiMessages({ error, success }: { error: string | null; success: string | null }) {
  return (
    <>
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
    </>
  );
}

export function CurrentNetwork({ current, disconnecting, onDisconnect }: { current: WifiNetwork; disconnecting: boolean; onDisconnect: () => void }) {
  return (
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
      <button type="button" className="rounded-lg bg-red-600 px-4 py-3 font-semibold" disabled={disconnecting} onClick={onDisconnect}>
        <Busy busy={disconnecting} label="Disconnect" doing="Disconnecting..." />
      </button>
    </div>
  );
}

export function ScanBar({ count, scanning, onScan }: { count: number; scanning: boolean; onScan: () => void }) {
  return (
    <div className="mb-2 flex items-center justify-between">
      <span className="text-slate-300">
        {count} {count === 1 ? "network" : "networks"} found
      </span>
      <button type="button" className="min-h-11 min-w-11 rounded-lg border border-slate-600 px-4 py-2" disabled={scanning} onClick={onScan}>
        <Busy busy={scanning} label="Refresh" doing="Scanning..." />
      </button>
    </div>
  );
}

type JoinFormProps = {
  selected: WifiNetwork;
  password: string;
  connecting: boolean;
  onPassword: (text: string) => void;
  onConnect: () => void;
  onClear: () => void;
};

export function JoinForm({ selected, password, connecting, onPassword, onConnect, onClear }: JoinFormProps) {
  const secured = isSecuredNetwork(selected);
  return (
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
            onChange={(e) => onPassword(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && password !== "") onConnect();
            }}
          />
        </label>
      ) : (
        <p className="text-sm text-slate-300">This is an open network (no password required)</p>
      )}
      <div className="mt-3 flex gap-2">
        <button type="button" className="rounded-lg bg-sky-700 text-white px-4 py-3 font-semibold" disabled={connecting || (secured && password === "")} onClick={onConnect}>
          <Busy busy={connecting} label="Connect" doing="Connecting..." />
        </button>
        {connecting ? (
          <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" onClick={() => void cancelConnectionSwitch().catch((e) => console.error("Failed to cancel the Wi-Fi join:", e))}>
            Cancel
          </button>
        ) : (
          <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" onClick={onClear}>
            Clear
          </button>
        )}
      </div>
    </div>
  );
}

function NetworkRow({ network: n, isCurrent, isSelected, onChoose }: { network: WifiNetwork; isCurrent: boolean; isSelected: boolean; onChoose: (n: WifiNetwork) => void }) {
  return (
    <li>
      <button
        type="button"
        className={`flex w-full items-center justify-between gap-3 border-b border-slate-800 px-3 py-4 text-left ${isCurrent ? "bg-green-500/10" : isSelected ? "bg-sky-500/15" : ""}`}
        onClick={() => {
          if (isCurrent) return;
          onChoose(n);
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
}

type NetworkListProps = {
  count: number;
  rows: WifiNetwork[];
  total: number;
  shown: number;
  scanning: boolean;
  current: WifiNetwork | null;
  selected: WifiNetwork | null;
  onChoose: (n: WifiNetwork) => void;
  onScroll: (e: React.UIEvent<HTMLDivElement>) => void;
};

export function NetworkList({ count, rows, total, shown, scanning, current, selected, onChoose, onScroll }: NetworkListProps) {
  return (
    <div className="kiosk-scroll wifi-network-list min-h-0 flex-1 overflow-y-auto" style={{ scrollbarGutter: "stable", scrollbarWidth: "auto" }} onScroll={onScroll} data-testid="wifi-list">
      {count === 0 && scanning ? (
        <p className="flex items-center gap-2 p-4 text-slate-300">
          <Spinner /> Looking for nearby networks…
        </p>
      ) : count === 0 ? (
        <p className="p-4 text-slate-400">No networks found. Refresh to scan again.</p>
      ) : (
        <ul>
          {rows.map((n) => (
            <NetworkRow key={n.ssid} network={n} isCurrent={current?.ssid === n.ssid} isSelected={selected?.ssid === n.ssid} onChoose={onChoose} />
          ))}
        </ul>
      )}
      {total > shown && !scanning && (
        <p className="p-3 text-center text-sm text-slate-400">
          Showing {shown} of {total}. Scroll to load more.
        </p>
      )}
    </div>
  );
}
