"use client";
import { useRouter, useSearchParams } from "next/navigation";
import { Suspense, useEffect, useState } from "react";
import { FaArrowLeft } from "react-icons/fa6";
import { BatteryBadge } from "@/components/common/Battery";
import Spinner from "@/components/Spinner";
import LoadError from "@/components/common/LoadError";
import { RuntimeMissingNotice } from "@/components/common/RuntimeMissing";
import { safeNavigate } from "@/lib/navigation";
import { findDiscoveredByAddress, setSelectedOwnedRobot, toRobotListItem, useGetOwnedRobot, useGetRemoteConfig, useLanRobotDiscovery, useSelectedOwnedRobot, type OwnedRobotWithRobot } from "@/lib/robots";
import { setWorkspaceContent, useWorkspaceContent, type WorkspaceContent } from "@/lib/workspace";
import RemoteControlPanel from "./RemoteControlPanel";
import ReplayPanel from "./ReplayPanel";
import RobotListView from "./RobotListView";
import RobotSettingsPanel from "./RobotSettingsPanel";
import { RolloutModelsPanel } from "./RolloutPanels";

const TABS: [string, WorkspaceContent][] = [
  ["Teleoperation", "teleoperate"],
  ["Record Data", "recording"],
  ["Replay", "replay"],
  ["Rollout", "rollout"],
  ["Setup", "config"],
];

// The robot's battery, beside its name: a pill in the row of tabs read as one more tab.
function RobotBattery({ robot }: { robot: OwnedRobotWithRobot }) {
  const item = toRobotListItem(robot);
  const config = useGetRemoteConfig(item.nickname || null);
  const discovery = useLanRobotDiscovery(!!item.nickname);
  const found = findDiscoveredByAddress(discovery.data, config.data?.remote_ip ?? "");
  return found ? <BatteryBadge battery={found.batteryData} robotName={item.nickname || "Robot"} variant="navbar" /> : null;
}

const tabId = (key: WorkspaceContent) => `workspace-tab-${key}`;
const panelId = (key: WorkspaceContent) => `workspace-panel-${key}`;
// The tab a content is shown under: calibration is a part of Setup.
const tabOf = (content: WorkspaceContent): WorkspaceContent => (content === "calibration" ? "config" : content);

function RobotWorkspaceNav({ content }: { content: WorkspaceContent }) {
  const router = useRouter();
  const current = tabOf(content);
  // The arrow keys move along the tabs (round at the ends), Home and End to the first and last; the
  // tab moved to is shown and takes the focus.
  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const at = TABS.findIndex(([, key]) => key === current);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const key = TABS[(to + TABS.length) % TABS.length][1];
    setWorkspaceContent(key);
    document.getElementById(tabId(key))?.focus();
  };
  const tab = (label: string, key: WorkspaceContent) => {
    const active = current === key;
    return (
      <button
        key={key}
        id={tabId(key)}
        type="button"
        role="tab"
        aria-selected={active}
        aria-controls={panelId(key)}
        tabIndex={active ? 0 : -1}
        data-active={active ? "true" : "false"}
        className={`rounded-lg px-4 py-2 text-sm font-semibold ${active ? "bg-orange-700 text-white" : "bg-slate-800 text-slate-300"}`}
        onClick={() => setWorkspaceContent(key)}
      >
        {label}
      </button>
    );
  };
  return (
    <div className="mb-6 flex flex-wrap items-center gap-2">
      <button type="button" className="flex items-center gap-2 rounded-lg bg-slate-800 px-3 py-2 text-sm" onClick={() => safeNavigate(router, "/desktop/robot")}>
        <FaArrowLeft /> Back
      </button>
      <div role="tablist" aria-label="Robot workspace" className="flex flex-wrap items-center gap-2" onKeyDown={onKeyDown}>
        {TABS.map(([label, key]) => tab(label, key))}
      </div>
    </div>
  );
}

function BackToRobots() {
  const router = useRouter();
  return (
    <button type="button" className="mt-4 flex items-center gap-2 rounded-lg bg-slate-700 px-4 py-2 text-sm font-semibold text-white hover:bg-slate-600" onClick={() => safeNavigate(router, "/desktop/robot")}>
      <FaArrowLeft /> Back to Robots
    </button>
  );
}

function RobotWorkspace({ id }: { id: string }) {
  const owned = useGetOwnedRobot(id);
  const selected = useSelectedOwnedRobot().data;
  const content = useWorkspaceContent();

  useEffect(() => {
    if (owned.data) setSelectedOwnedRobot(owned.data);
  }, [owned.data]);

  const robot = selected && toRobotListItem(selected).id === id ? selected : null;
  if (!robot) {
    // The look-up answered: no robot has this id (the selection stays as it was).
    if (owned.isSuccess && !owned.data) {
      return (
        <div className="p-8" role="alert" data-testid="robot-not-found">
          <h1 className="text-2xl font-bold">Robot not found</h1>
          <p className="mt-2 text-slate-300">{`No robot on this desktop has the id "${id}". It may have been removed.`}</p>
          <BackToRobots />
        </div>
      );
    }
    if (owned.isError) {
      return (
        <div className="p-8">
          <LoadError what="this robot" error={owned.error} retrying={owned.isFetching} onRetry={() => void owned.refetch()} />
          <BackToRobots />
        </div>
      );
    }
    return (
      <div className="flex justify-center p-12">
        <Spinner />
      </div>
    );
  }
  return (
    <div className="p-8">
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <h1 className="min-w-0 text-2xl font-bold [overflow-wrap:anywhere]">{toRobotListItem(robot).nickname || robot.robot?.name || "Robot"}</h1>
        <RobotBattery robot={robot} />
      </div>
      <RuntimeMissingNotice />
      <RobotWorkspaceNav content={content} />
      <div role="tabpanel" id={panelId(tabOf(content))} aria-labelledby={tabId(tabOf(content))}>
        {content === "teleoperate" && <RemoteControlPanel key={`t-${id}`} robot={robot} mode="teleoperation" />}
        {content === "recording" && <RemoteControlPanel key={`r-${id}`} robot={robot} mode="recording" />}
        {content === "replay" && <ReplayPanel robot={robot} />}
        {content === "rollout" && <RolloutModelsPanel robot={robot} />}
        {(content === "config" || content === "calibration") && <RobotSettingsPanel robot={robot} />}
      </div>
    </div>
  );
}

function RobotPageBody() {
  const params = useSearchParams();
  const id = params.get("id");
  return id ? <RobotWorkspace id={id} /> : <RobotListView />;
}

export default function RobotPage() {
  // Client-only: the pre-rendered page holds only the frame.
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  if (!mounted) return null;
  return (
    <Suspense fallback={null}>
      <RobotPageBody />
    </Suspense>
  );
}
