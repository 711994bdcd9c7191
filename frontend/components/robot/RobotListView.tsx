"use client";
import { useRouter } from "next/navigation";
import { useEffect, useRef, useState } from "react";
import { FaEllipsisVertical } from "react-icons/fa6";
import { BatteryBadge } from "@/components/common/Battery";
import LoadError from "@/components/common/LoadError";
import { safeNavigate } from "@/lib/navigation";
import { notify } from "@/lib/notify";
import {
  baseRobotNickname,
  deleteOwnedRobot,
  findDiscoveredByAddress,
  invalidateOwnedRobots,
  setRemoteConfig,
  toRobotListItem,
  useGetOwnedRobots,
  useGetRemoteConfig,
  useLanRobotDiscovery,
  type OwnedRobotWithRobot,
} from "@/lib/robots";
import { invoke } from "@/lib/commands";
import { AddLanRobotModal, DiscoverRobotsModal, SetupGuideModal } from "./RobotListModals";

function capitalise(type: string): string {
  if (!type || type === "Unknown") return "Tandrell";
  return type.charAt(0).toUpperCase() + type.slice(1);
}

function RobotCard({ record }: { record: OwnedRobotWithRobot }) {
  const router = useRouter();
  const item = toRobotListItem(record);
  const config = useGetRemoteConfig(item.nickname || null);
  const discovery = useLanRobotDiscovery(!!item.nickname);
  const [menuOpen, setMenuOpen] = useState(false);
  const [removing, setRemoving] = useState(false);
  const lastBinding = useRef<string | null>(null);
  const configured = (config.data?.remote_ip ?? "").trim();

  // A card without an address takes the address of a discovered robot whose default nickname is its own.
  const bound = !configured
    ? discovery.data?.hosts?.find((h) => baseRobotNickname(h.ipAddress).toLowerCase() === item.nickname.trim().toLowerCase())
    : undefined;
  const address = configured || bound?.ipAddress || "";

  useEffect(() => {
    if (!bound || !config.data || configured) return;
    const pair = `${item.nickname}|${bound.ipAddress}`;
    if (lastBinding.current === pair) return;
    lastBinding.current = pair;
    const next = { ...config.data, remote_ip: bound.ipAddress };
    setRemoteConfig(item.nickname, next);
    invoke("write_remote_config", { nickname: item.nickname, config: next }).catch((error) => console.error("Failed to save discovered robot IP:", error));
  }, [bound, config.data, configured, item.nickname]);

  const online = findDiscoveredByAddress(discovery.data, address);
  const title = item.nickname || record.robot?.name || "Robot";

  const remove = async () => {
    setMenuOpen(false);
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
    <div className="rounded-2xl border border-slate-700 bg-slate-800 p-5" data-testid="robot-card">
      <div className="flex items-start justify-between">
        <div>
          <h3 className="text-lg font-semibold">{title}</h3>
          <p className="text-sm text-slate-400">{capitalise(item.robotType)}</p>
        </div>
        <div className="relative">
          <button
            type="button"
            aria-label={`Robot settings: ${title}`}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            className="p-1 text-slate-300 hover:text-white"
            onClick={() => setMenuOpen((v) => !v)}
          >
            <FaEllipsisVertical />
          </button>
          {menuOpen && (
            <div className="absolute right-0 z-10 mt-1 rounded-lg border border-slate-700 bg-slate-900 py-1">
              <button type="button" disabled={removing} className="px-4 py-1 text-sm text-red-300" onClick={remove}>
                {removing ? "Removing..." : "Remove"}
              </button>
            </div>
          )}
        </div>
      </div>
      <p className="mt-3 font-mono text-sm" data-testid="robot-address">
        {address || "IP not configured"}
      </p>
      <div className="mt-2 flex items-center gap-2 text-sm">
        {/* Before any scan has answered the robot is neither online nor offline yet. */}
        <span data-testid="robot-reachability" className={online ? "text-green-400" : "text-slate-300"}>
          {online ? "Online" : config.isPending || discovery.data === undefined ? "Checking LAN..." : "Offline"}
        </span>
        {online && <BatteryBadge battery={online.batteryData} robotName={title} />}
      </div>
      <button
        type="button"
        className="mt-4 rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800"
        onClick={() => safeNavigate(router, `/desktop/robot?id=${encodeURIComponent(item.id ?? "")}`)}
      >
        Manage Robot
      </button>
    </div>
  );
}

export default function RobotListView() {
  const robots = useGetOwnedRobots();
  const [dialog, setDialog] = useState<"none" | "guide" | "discover" | "manual">("none");
  const close = () => setDialog("none");
  const list = robots.data ?? [];

  return (
    <div className="p-8">
      <h1 className="text-3xl font-bold">Robots</h1>
      <p className="text-slate-400">Manage the robots configured on this desktop for LAN teleoperation.</p>
      <section className="mt-6 rounded-2xl border border-slate-700 bg-slate-850 p-5">
        <h2 className="text-lg font-semibold">LAN Teleop Connection</h2>
        <p className="mt-1 text-sm text-slate-400">
          Discover a robot on your network or add it directly with its LAN address, then open Manage Robot to calibrate and teleoperate it. Kiosk keeps the cloud pairing flow, but desktop stays LAN-first.
        </p>
        <div className="mt-4 flex gap-2">
          <button type="button" className="rounded-lg bg-slate-700 px-4 py-2 text-sm" onClick={() => setDialog("guide")}>
            How Setup Works
          </button>
          <button type="button" className="rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800" onClick={() => setDialog("discover")}>
            Discover
          </button>
          <button type="button" className="rounded-lg bg-slate-700 px-4 py-2 text-sm" onClick={() => setDialog("manual")}>
            Add Manually
          </button>
        </div>
      </section>
      <div className="mt-6">
        {robots.isPending ? (
          <p className="text-slate-400">Loading robots...</p>
        ) : robots.isError && !robots.data ? (
          <LoadError what="your robots" error={robots.error} retrying={robots.isFetching} onRetry={() => void robots.refetch()} />
        ) : list.length === 0 ? (
          <div className="rounded-2xl border border-dashed border-slate-700 p-6">
            <p className="text-slate-300">No LAN robots added yet. Add a robot on this desktop, save its LAN address, and you can teleoperate it here.</p>
            <div className="mt-3 flex gap-2">
              <button type="button" className="rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800" onClick={() => setDialog("discover")}>
                Discover Robots
              </button>
              <button type="button" className="rounded-lg bg-slate-700 px-4 py-2 text-sm" onClick={() => setDialog("manual")}>
                Add Manually
              </button>
            </div>
          </div>
        ) : (
          <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-3">
            {list.map((record) => (
              <RobotCard key={toRobotListItem(record).id ?? toRobotListItem(record).nickname} record={record} />
            ))}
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
