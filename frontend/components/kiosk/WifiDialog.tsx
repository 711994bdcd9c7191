"use client";
import { useEffect, useRef, useState } from "react";
import { useDialogFocus } from "@/components/common/useDialogFocus";
import { sortNetworks } from "@/lib/wifi";
import { PAGE_ROWS, useWifi } from "./useWifi";
import { CurrentNetwork, JoinForm, NetworkList, ScanBar, WifiHeader, WifiMessages } from "./wifiDialogParts";

export default function WifiDialog({ isOpen, onClose, ipAddress }: { isOpen: boolean; onClose: () => void; ipAddress?: string | null }) {
  const [mounted, setMounted] = useState(false);
  const wifi = useWifi(isOpen);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => setMounted(true), []);
  // Focus moves in and stays inside, Escape closes, and focus goes back to the top-bar button.
  useDialogFocus(isOpen && mounted, dialog, onClose);

  if (!mounted || !isOpen) return null;
  const { networks, shown, selected, current, scanning } = wifi;
  const sorted = sortNetworks(networks);
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 120 && !scanning && shown < sorted.length) {
      wifi.setShown((n) => Math.min(n + PAGE_ROWS, sorted.length));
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
        <WifiHeader ipAddress={ipAddress} onClose={onClose} />
        <WifiMessages error={wifi.error} success={wifi.success} />
        {current && <CurrentNetwork current={current} disconnecting={wifi.disconnecting} onDisconnect={() => void wifi.disconnect()} />}
        <ScanBar count={networks.length} scanning={scanning} onScan={() => void wifi.scan()} />
        {selected && selected.ssid !== current?.ssid && (
          <JoinForm selected={selected} password={wifi.password} connecting={wifi.connecting} onPassword={wifi.setPassword} onConnect={() => void wifi.connect()} onClear={wifi.clear} />
        )}
        <NetworkList
          count={networks.length}
          rows={sorted.slice(0, shown)}
          total={sorted.length}
          shown={shown}
          scanning={scanning}
          current={current}
          selected={selected}
          onChoose={wifi.choose}
          onScroll={onScroll}
        />
      </div>
    </div>
  );
}
