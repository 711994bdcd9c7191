"use client";
import { useRouter } from "next/navigation";
import { memo, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { FaEllipsisVertical } from "react-icons/fa6";
import { BatteryBadge } from "@/components/common/Battery";
import GeneralModal from "@/components/common/GeneralModal";
import LoadError from "@/components/common/LoadError";
import { safeNavigate } from "@/lib/navigation";
import { notify } from "@/lib/notify";
import {
  baseRobotNickname,
  bindRemoteConfig,
  deleteOwnedRobot,
  invalidateOwnedRobots,
  seedRemoteConfig,
  toRobotListItem,
  useGetOwnedRobots,
  useLanRobotDiscovery,
  useListedRemoteConfigs,
  type DiscoveredRobot,
  type NetworkInfo,
  type OwnedRobotWithRobot,
  type RemoteConfig,
  type RobotListItem,
} from "@/lib/robots";
import { errorText } from "@/lib/commands";
import { AddLanRobotModal, DiscoverRobotsModal, SetupGuideModal } from "./RobotListModals";

function capitalise(type: string): string {
  if (!type || type === "Unknown") return "Tandrell";
  return type.charAt(0).toUpperCase() + type.slice(1);
}

/** The last scan's robots by address and by default nickname; the first robot of the scan wins, as a search of the list would. */
interface DiscoveryIndex {
  byAddress: Map<string, DiscoveredRobot>;
  byDefaultNickname: Map<string, DiscoveredRobot>;
}

function indexDiscovery(info: NetworkInfo | undefined): DiscoveryIndex | undefined {
  if (info === undefined) return undefined;
  const index: DiscoveryIndex = { byAddress: new Map(), byDefaultNickname: new Map() };
  for (const host of info?.hosts ?? []) {
    const address = (host.ipAddress ?? "").trim();
    if (address && !index.byAddress.has(address)) index.byAddress.set(address, host);
    const nickname = baseRobotNickname(host.ipAddress).toLowerCase();
    if (!index.byDefaultNickname.has(nickname)) index.byDefaultNickname.set(nickname, host);
  }
  return index;
}

interface CardData {
  record: OwnedRobotWithRobot;
  item: RobotListItem;
  // Undefined while this robot's settings are being read.
  config: RemoteConfig | undefined;
  // The discovered robot whose default nickname is this card's, for a card without an address.
  bound: DiscoveredRobot | undefined;
  address: string;
  online: DiscoveredRobot | undefined;
}

// What each card shows, worked out once for the whole list. A card without an address takes the
// address of a discovered robot whose default nickname is its own; one whose settings are still
// being read takes none yet.
function cardData(record: OwnedRobotWithRobot, item: RobotListItem, config: RemoteConfig | undefined, discovery: DiscoveryIndex | undefined): CardData {
  const configured = (config?.remote_ip ?? "").trim();
  const bound = config && !configured && item.nickname ? discovery?.byDefaultNickname.get(item.nickname.trim().toLowerCase()) : undefined;
  const address = configured || bound?.ipAddress || "";
  const online = address.trim() ? discovery?.byAddress.get(address.trim()) : undefined;
  return { record, item, config, bound, address, online };
}

interface RobotCardProps extends CardData {
  // False before any scan has answered.
  scanned: boolean;
  // Why no scan could run (no private LAN address, ...), while none has answered.
  scanError: string | null;
  // When a scan failed again after the first failure (a Retry's answer), else null.
  checkedAgainAt: number | null;
  onRescan: () => void;
  onManage: (id: string, nickname: string, config: RemoteConfig | undefined) => void;
}

/** The card's settings menu; Escape closes it and gives the focus back to its button. */
function RobotCardMenu({ title, removing, menuButton, onRemove }: { title: string; removing: boolean; menuButton: RefObject<HTMLButtonElement | null>; onRemove: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div
      className="relative shrink-0"
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !open) return;
        e.stopPropagation();
        setOpen(false);
        menuButton.current?.focus();
      }}
    >
      <button
        ref={menuButton}
        type="button"
        aria-label={`Robot settings: ${title}`}
        aria-haspopup="menu"
        aria-expanded={open}
        className="p-1 text-slate-300 hover:text-white"
        onClick={() => setOpen((v) => !v)}
      >
        <FaEllipsisVertical />
      </button>
      {open && (
        <div role="menu" aria-label={`Robot settings: ${title}`} className="absolute right-0 z-10 mt-1 rounded-lg border border-slate-700 bg-slate-900 py-1">
          <button
            type="button"
            role="menuitem"
            autoFocus
            disabled={removing}
            className="px-4 py-1 text-sm text-red-300"
            onClick={() => {
              setOpen(false);
              onRemove();
            }}
          >
            {removing ? "Removing..." : "Remove"}
          </button>
        </div>
      )}
    </div>
  );
}

/** The robot's address, whether the last LAN scan found it, and why no scan could run. */
function RobotReach({
  title,
  address,
  online,
  configPending,
  scanned,
  scanError,
  checkedAgainAt,
  onRescan,
}: {
  title: string;
  address: string;
  online: DiscoveredRobot | undefined;
  configPending: boolean;
  scanned: boolean;
  scanError: string | null;
  checkedAgainAt: number | null;
  onRescan: () => void;
}) {
  return (
    <>
      {/* While its settings are read a card shows a blank bar: it may well have an address. */}
      <p className="mt-3 font-mono text-sm [overflow-wrap:anywhere]" data-testid="robot-address" aria-busy={configPending}>
        {configPending ? <span aria-hidden="true" className="inline-block h-4 w-28 rounded bg-slate-700 align-middle" /> : address || "IP not configured"}
      </p>
      <div className="mt-2 flex items-center gap-2 text-sm">
        {/* Before any scan has answered the robot is neither online nor offline yet. */}
        <span data-testid="robot-reachability" className={online ? "text-green-400" : "text-slate-300"}>
          {online ? "Online" : scanError && !scanned ? "LAN check unavailable" : configPending || !scanned ? "Checking LAN..." : "Offline"}
        </span>
        {online && <BatteryBadge battery={online.batteryData} robotName={title} />}
      </div>
      {scanError && !scanned && !online ? (
        <div className="mt-2 flex items-start justify-between gap-2 text-xs text-amber-300" data-testid="robot-scan-error">
          <div className="min-w-0">
            <p className="break-words">{scanError}</p>
            {/* A check that fails again at once would otherwise look like no check at all. */}
            {checkedAgainAt !== null && <p className="mt-1 text-slate-300" data-testid="robot-scan-again">{`Checked again at ${new Date(checkedAgainAt).toLocaleTimeString()}.`}</p>}
          </div>
          <button type="button" className="shrink-0 rounded bg-slate-700 px-2 py-1 text-slate-100" onClick={onRescan}>
            Retry
          </button>
        </div>
      ) : null}
    </>
  );
}

// Memoised on plain values and shared objects: of a thousand cards only those whose robot, settings
// or scan result changed render again.
const RobotCard = memo(function RobotCard({ record, item, config, bound, address, online, scanned, scanError, checkedAgainAt, onRescan, onManage }: RobotCardProps) {
  const [removing, setRemoving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const lastBinding = useRef<string | null>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const configPending = !!item.nickname && config === undefined;

  // cardData binds only a robot whose settings are read and hold no address: the one found is saved.
  useEffect(() => {
    if (!bound || !config) return;
    const pair = `${item.nickname}|${bound.ipAddress}`;
    if (lastBinding.current === pair) return;
    lastBinding.current = pair;
    const next = { ...config, remote_ip: bound.ipAddress };
    bindRemoteConfig(item.nickname, next);
  }, [bound, config, item.nickname]);

  const title = item.nickname || record.robot?.name || "Robot";

  const remove = async () => {
    setConfirming(false);
    if (!item.id) {
      notify.error("Unable to remove this robot.");
      return;
    }
    setRemoving(true);
    try {
      await deleteOwnedRobot(item.id);
      await invalidateOwnedRobots();
      // The robot's own name, not its model's: every robot of a model shares the template name.
      notify.success(`Removed ${item.nickname || record.robot?.name || "robot"} from this desktop.`);
    } catch {
      notify.error("Failed to remove robot.");
    } finally {
      setRemoving(false);
    }
  };

  return (
    // Off-screen cards skip layout and paint until scrolled to; their content stays in the page.
    <div className="rounded-2xl border border-slate-700 bg-slate-800 p-5 [contain-intrinsic-size:auto_196px] [content-visibility:auto]" data-testid="robot-card">
      {/* A name of any length wraps: the menu beside it stays in the card. */}
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <h3 className="text-lg font-semibold [overflow-wrap:anywhere]">{title}</h3>
          <p className="text-sm text-slate-400">{capitalise(item.robotType)}</p>
        </div>
        <RobotCardMenu title={title} removing={removing} menuButton={menuButton} onRemove={() => setConfirming(true)} />
      </div>
      <RobotReach title={title} address={address} online={online} configPending={configPending} scanned={scanned} scanError={scanError} checkedAgainAt={checkedAgainAt} onRescan={onRescan} />
      <button
        type="button"
        className="mt-4 rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800"
        onClick={() => onManage(item.id ?? "", item.nickname, config)}
      >
        Manage Robot
      </button>
      {/* Removing takes the robot off this desktop's list only: its files stay where they are. */}
      <GeneralModal open={confirming} onClose={() => setConfirming(false)} title={`Remove ${title}?`} size="sm" returnFocus={menuButton}>
        <p className="text-slate-300">Its configuration stays on disk.</p>
        <div className="mt-5 flex justify-end gap-3">
          <button type="button" className="rounded-lg border border-slate-600 px-4 py-2" onClick={() => setConfirming(false)}>
            Cancel
          </button>
          <button type="button" className="rounded-lg bg-red-700 px-4 py-2 font-semibold text-white" onClick={() => void remove()}>
            Remove
          </button>
        </div>
      </GeneralModal>
    </div>
  );
});

// Cards mount a screenful at a time: at first two window heights of them, the next ones when the end
// of the mounted ones comes within a window height of view, so a thousand robots cost what a few
// dozen do.
// A row is a card's height (its intrinsic size above) and the grid's gap; the widest grid has 3 columns.
const CARD_ROW_PX = 196 + 16;
const MOST_COLUMNS = 3;
const MORE_CARDS = 48;

function firstCards(): number {
  const height = typeof window === "undefined" ? 800 : window.innerHeight;
  return MOST_COLUMNS * Math.ceil((2 * height) / CARD_ROW_PX);
}

function useCardWindow(total: number) {
  const [limit, setLimit] = useState(firstCards);
  const [sentinel, setSentinel] = useState<HTMLDivElement | null>(null);
  const observable = typeof IntersectionObserver !== "undefined";
  const more = observable && limit < total;
  useEffect(() => {
    if (!more || !sentinel) return;
    // A fresh observer after each growth reports at once whether the end is still in reach.
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((n) => n + MORE_CARDS);
    });
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [more, sentinel, limit]);
  return { limit: observable ? limit : total, more, setSentinel };
}

type RobotDialog = "none" | "guide" | "discover" | "manual";

/** How a robot joins this desktop, with the dialogs that add one. */
function LanConnection({ open }: { open: (dialog: RobotDialog) => void }) {
  return (
    <section className="mt-6 rounded-2xl border border-slate-700 bg-slate-850 p-5">
      <h2 className="text-lg font-semibold">LAN Teleop Connection</h2>
      <p className="mt-1 text-sm text-slate-400">
        Discover a robot on your network or add it directly with its LAN address, then open Manage Robot to calibrate and teleoperate it. Kiosk keeps the cloud pairing flow, but desktop stays LAN-first.
      </p>
      <div className="mt-4 flex gap-2">
        <button type="button" className="rounded-lg bg-slate-700 px-4 py-2 text-sm" onClick={() => open("guide")}>
          How Setup Works
        </button>
        <button type="button" className="rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800" onClick={() => open("discover")}>
          Discover
        </button>
        <button type="button" className="rounded-lg bg-slate-700 px-4 py-2 text-sm" onClick={() => open("manual")}>
          Add Manually
        </button>
      </div>
    </section>
  );
}

function NoRobots({ open }: { open: (dialog: RobotDialog) => void }) {
  return (
    <div className="rounded-2xl border border-dashed border-slate-700 p-6">
      <p className="text-slate-300">No LAN robots added yet. Add a robot on this desktop, save its LAN address, and you can teleoperate it here.</p>
      <div className="mt-3 flex gap-2">
        <button type="button" className="rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800" onClick={() => open("discover")}>
          Discover Robots
        </button>
        <button type="button" className="rounded-lg bg-slate-700 px-4 py-2 text-sm" onClick={() => open("manual")}>
          Add Manually
        </button>
      </div>
    </div>
  );
}

export default function RobotListView() {
  const router = useRouter();
  const robots = useGetOwnedRobots();
  const [dialog, setDialog] = useState<RobotDialog>("none");
  const close = () => setDialog("none");
  const items = useMemo(() => (robots.data ?? []).map((record) => ({ record, item: toRobotListItem(record) })), [robots.data]);
  const nicknames = useMemo(() => [...new Set(items.map((i) => i.item.nickname).filter((n) => !!n))], [items]);
  // One call for every robot's settings and one scan for every robot's reachability.
  const configs = useListedRemoteConfigs(nicknames, !robots.isPending);
  const configByNickname = useMemo(() => new Map((configs.data ?? []).map((e) => [e.nickname, e.config])), [configs.data]);
  const discovery = useLanRobotDiscovery(nicknames.length > 0);
  const discoveryIndex = useMemo(() => indexDiscovery(discovery.data), [discovery.data]);
  const scanError = discovery.isError ? errorText(discovery.error) : null;
  const refetchDiscovery = discovery.refetch;
  const rescan = useCallback(() => void refetchDiscovery(), [refetchDiscovery]);
  const manage = useCallback(
    (id: string, nickname: string, config: RemoteConfig | undefined) => {
      if (nickname && config) seedRemoteConfig(nickname, config);
      safeNavigate(router, `/desktop/robot?id=${encodeURIComponent(id)}`);
    },
    [router],
  );
  // The cards show as soon as the robots are listed; each fills in its settings and reachability as
  // those answers come.
  const state = robots.isPending ? "loading" : robots.isError && !robots.data ? "error" : items.length === 0 ? "empty" : "list";
  const cardWindow = useCardWindow(items.length);
  const live = useMemo(
    () => ({
      state,
      scanned: discoveryIndex !== undefined,
      scanError,
      checkedAgainAt: discovery.isError && discovery.errorUpdateCount > 1 ? discovery.errorUpdatedAt : null,
      cards: items.slice(0, cardWindow.limit).map(({ record, item }) => cardData(record, item, item.nickname ? configByNickname.get(item.nickname) : undefined, discoveryIndex)),
    }),
    [state, items, configByNickname, discoveryIndex, scanError, discovery.isError, discovery.errorUpdateCount, discovery.errorUpdatedAt, cardWindow.limit],
  );
  // Rendered at a yielding priority: the page shows what it showed before (the loading text at
  // first) until the cards are built, and typing or clicking is never held up by them.
  const view = useDeferredValue(live);

  return (
    <div className="p-8">
      <h1 className="text-3xl font-bold">Robots</h1>
      <p className="text-slate-400">Manage the robots configured on this desktop for LAN teleoperation.</p>
      <LanConnection open={setDialog} />
      <div className="mt-6">
        {view.state === "loading" ? (
          <p className="text-slate-400">Loading robots...</p>
        ) : view.state === "error" ? (
          <LoadError what="your robots" error={robots.error} retrying={robots.isFetching} onRetry={() => void robots.refetch()} />
        ) : view.state === "empty" ? (
          <NoRobots open={setDialog} />
        ) : (
          <div className="relative">
            <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-3">
              {view.cards.map((card) => (
                <RobotCard key={card.item.id ?? card.item.nickname} {...card} scanned={view.scanned} scanError={view.scanError} checkedAgainAt={view.checkedAgainAt} onRescan={rescan} onManage={manage} />
              ))}
            </div>
            {/* The last window height of the mounted cards: in view, the next cards mount. */}
            {cardWindow.more && <div ref={cardWindow.setSentinel} aria-hidden="true" className="pointer-events-none absolute inset-x-0 bottom-0 h-screen" />}
          </div>
        )}
      </div>
      <SetupGuideModal open={dialog === "guide"} onClose={close} />
      <DiscoverRobotsModal open={dialog === "discover"} onClose={close} />
      {/* A fresh draft each time the dialog opens or closes. */}
      <AddLanRobotModal key={dialog === "manual" ? "manual-open" : "manual-closed"} open={dialog === "manual"} onClose={close} />
    </div>
  );
}
