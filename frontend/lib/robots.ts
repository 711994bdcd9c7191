"use client";
import { keepPreviousData, replaceEqualDeep, useQuery } from "@tanstack/react-query";
import type { BatteryData } from "./battery";
import { invoke, isInShell } from "./commands";
import { noteDiscoveryAnswer, setDiscoveryRescan, useDiscoveryInterval } from "./discoveryPace";
import { queryClient } from "./queryClient";

export const BASE_OWNED_ROBOT_KEY = "owned-robot";
export const SELECTED_OWNED_ROBOT_KEY = ["selected-owned-robot"] as const;
export const LAN_DISCOVERY_KEY = ["lan-robot-discovery"] as const;
const SINGLE_REMOTE_CONFIGS_KEY = ["remote-control-config", "config"] as const;
export const REMOTE_CONFIG_KEY = (nickname: string) => [...SINGLE_REMOTE_CONFIGS_KEY, nickname] as const;
export const LISTED_REMOTE_CONFIGS_KEY = ["remote-control-config", "list"] as const;

export interface RobotTemplate {
  id: string;
  name?: string | null;
  robot_type?: string | null;
}

export interface OwnedRobotRecord {
  id: string;
  nickname?: string | null;
  robot_id?: string | null;
}

export interface OwnedRobotWithRobot {
  id?: string;
  nickname?: string | null;
  owned_robot?: OwnedRobotRecord | null;
  robot?: RobotTemplate | null;
  [key: string]: unknown;
}

export interface RobotListItem {
  id: string | null;
  name: string;
  nickname: string;
  robotType: string;
}

export function toRobotListItem(record: OwnedRobotWithRobot): RobotListItem {
  return {
    id: record.owned_robot?.id ?? record.id ?? null,
    name: record.robot?.name ?? "Robot",
    nickname: record.owned_robot?.nickname ?? record.nickname ?? "",
    robotType: record.robot?.robot_type ?? "Unknown",
  };
}

export interface RemoteConfig {
  remote_ip: string;
  remote_port: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  fps: number;
  display_data: boolean;
  record_rollout_data: boolean;
}

/** One robot of read_remote_config_list: its settings, or the error its own read gives. */
export interface RemoteConfigEntry {
  nickname: string;
  config: RemoteConfig | null;
  error: string | null;
}

/** A listed robot's settings as the list shows them. */
export interface ListedRemoteConfig {
  nickname: string;
  config: RemoteConfig;
}

export const DEFAULT_REMOTE_CONFIG: RemoteConfig = {
  remote_ip: "",
  remote_port: "22",
  left_arm_port: "",
  right_arm_port: "",
  keyboard: "tandrell_keyboard",
  fps: 30,
  display_data: false,
  record_rollout_data: true,
};

export interface DiscoveredRobot {
  ipAddress: string;
  hostRunning?: boolean | null;
  commandPort?: number | null;
  observationPort?: number | null;
  robotName?: string | null;
  nickname?: string | null;
  batteryData?: BatteryData | null;
}

export interface NetworkInfo {
  localIp: string;
  subnet: string;
  hosts: DiscoveredRobot[];
  message: string | null;
}

export interface LanRobotDraft {
  nickname: string;
  host: string;
  leftArmPort: string;
  rightArmPort: string;
}

// ---- operations

export async function getOwnedRobots(): Promise<OwnedRobotWithRobot[]> {
  try {
    return await invoke("get_owned_robots");
  } catch (error) {
    console.error("getOwnedRobots error:", error);
    throw error;
  }
}

export const getOwnedRobotById = (id: string) => invoke("get_owned_robot_by_id", { id });
export const getOwnedRobotByNickname = (nickname: string) => invoke("get_owned_robot_by_nickname", { nickname });
export const addOwnedRobot = (robotId: string, nickname: string) =>
  invoke("add_owned_robot", { request: { robot_id: robotId, nickname } });
export const updateOwnedRobotNickname = (id: string, nickname: string) =>
  invoke("update_owned_robot_nickname", { request: { id, nickname } });
export const deleteOwnedRobot = (id: string) => invoke("delete_owned_robot", { id: String(id) });
/** The stored settings as they are; a robot without any is an error. */
export const readRemoteConfig = (nickname: string) => invoke("read_remote_config", { nickname });
export const discoverLanRobots = () => invoke("discover_lan_robots");

// ---- queries

export function useGetOwnedRobots(enabled = true) {
  return useQuery({
    queryKey: [BASE_OWNED_ROBOT_KEY],
    queryFn: getOwnedRobots,
    enabled,
    staleTime: 30_000,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
  });
}

export function useGetOwnedRobot(id: string | null | undefined, enabled = true) {
  return useQuery({
    queryKey: [BASE_OWNED_ROBOT_KEY, "id", id ?? ""],
    queryFn: () => getOwnedRobotById(id as string),
    enabled: enabled && !!id,
    staleTime: 30_000,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
  });
}

export function setSelectedOwnedRobot(record: OwnedRobotWithRobot | null) {
  queryClient.setQueryData(SELECTED_OWNED_ROBOT_KEY, record);
}

export function useSelectedOwnedRobot() {
  return useQuery({
    queryKey: SELECTED_OWNED_ROBOT_KEY,
    queryFn: () => queryClient.getQueryData<OwnedRobotWithRobot | null>(SELECTED_OWNED_ROBOT_KEY) ?? null,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}

export function setRemoteConfig(nickname: string, config: RemoteConfig) {
  queryClient.setQueryData(REMOTE_CONFIG_KEY(nickname), config);
  // The robot list shows the same settings.
  queryClient.setQueriesData<ListedRemoteConfig[]>({ queryKey: LISTED_REMOTE_CONFIGS_KEY }, (list) =>
    list?.some((e) => e.nickname === nickname) ? list.map((e) => (e.nickname === nickname ? { nickname, config } : e)) : list,
  );
}

const cachedRemoteConfig = (nickname: string) => queryClient.getQueryData<RemoteConfig>(REMOTE_CONFIG_KEY(nickname));

/** Every robot's settings this window holds from a single read, by nickname. */
function cachedSingleRemoteConfigs(): Map<string, RemoteConfig> {
  const found = new Map<string, RemoteConfig>();
  for (const query of queryClient.getQueryCache().findAll({ queryKey: SINGLE_REMOTE_CONFIGS_KEY })) {
    const nickname = query.queryKey[2];
    const config = query.state.data as RemoteConfig | undefined;
    if (typeof nickname === "string" && query.queryKey.length === 3 && config !== undefined) found.set(nickname, config);
  }
  return found;
}

/** A robot's page opened from the list starts from the settings its card showed, unless this window has newer ones. */
export function seedRemoteConfig(nickname: string, config: RemoteConfig) {
  if (cachedRemoteConfig(nickname) === undefined) queryClient.setQueryData(REMOTE_CONFIG_KEY(nickname), config);
}

export async function loadRemoteConfig(nickname: string): Promise<RemoteConfig> {
  const cached = cachedRemoteConfig(nickname) ?? DEFAULT_REMOTE_CONFIG;
  if (!isInShell()) return cached;
  try {
    const config = await invoke("read_remote_config", { nickname });
    setRemoteConfig(nickname, config);
    return config;
  } catch (error) {
    console.error("Failed to load remote config:", error);
    return cached;
  }
}

export function useGetRemoteConfig(nickname: string | null | undefined) {
  return useQuery({
    queryKey: REMOTE_CONFIG_KEY(nickname ?? ""),
    queryFn: () => loadRemoteConfig(nickname as string),
    enabled: !!nickname,
  });
}

/**
 * Every listed robot's settings in one call. A robot whose read fails keeps what this window last
 * had for it, else the defaults, as a single read does.
 */
export async function loadListedRemoteConfigs(nicknames: readonly string[]): Promise<ListedRemoteConfig[]> {
  const fallback = (nickname: string): ListedRemoteConfig => ({ nickname, config: cachedRemoteConfig(nickname) ?? DEFAULT_REMOTE_CONFIG });
  if (!isInShell()) return nicknames.map(fallback);
  let entries: RemoteConfigEntry[];
  try {
    entries = await invoke("read_remote_config_list", { nicknames: [...nicknames] });
  } catch (error) {
    console.error("Failed to load remote config:", error);
    return nicknames.map(fallback);
  }
  return entries.map((entry) => {
    if (entry.config) return { nickname: entry.nickname, config: entry.config };
    console.error("Failed to load remote config:", entry.error);
    return fallback(entry.nickname);
  });
}

/** The settings of the listed robots, keyed by their nicknames in the list's order. */
export function useListedRemoteConfigs(nicknames: readonly string[], enabled = true) {
  return useQuery({
    queryKey: [...LISTED_REMOTE_CONFIGS_KEY, nicknames],
    queryFn: () => loadListedRemoteConfigs(nicknames),
    enabled: enabled && nicknames.length > 0,
    // While a changed list is read, robots already shown keep their settings, and one just added
    // shows the settings it was saved with. Worked out on every render while the read is out, so the
    // single reads are found in one pass over the cache, not looked up robot by robot.
    placeholderData: (previous: ListedRemoteConfig[] | undefined) => {
      const known = new Map((previous ?? []).map((e) => [e.nickname, e.config]));
      const single = cachedSingleRemoteConfigs();
      const seeded: ListedRemoteConfig[] = [];
      for (const nickname of nicknames) {
        const config = known.get(nickname) ?? single.get(nickname);
        if (config) seeded.push({ nickname, config });
      }
      return seeded.length > 0 ? seeded : undefined;
    },
  });
}

export async function writeRemoteConfig(nickname: string, config: RemoteConfig): Promise<void> {
  await invoke("write_remote_config", { nickname, config });
  setRemoteConfig(nickname, config);
}

/** Shows the settings at once and saves them behind; a save that fails is logged. */
export function bindRemoteConfig(nickname: string, config: RemoteConfig): void {
  setRemoteConfig(nickname, config);
  invoke("write_remote_config", { nickname, config }).catch((error) => console.error("Failed to save discovered robot IP:", error));
}

// The last scan's answer for this window's session: a list opened anew (also after a full page
// load) shows each robot as last seen while the next broadcast, which takes seconds, is out.
const LAST_DISCOVERY_STORAGE_KEY = "pelmor.last-lan-discovery";

function sessionStore(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.sessionStorage;
  } catch {
    return undefined;
  }
}

export function readLastDiscovery(): { at: number; data: NetworkInfo } | undefined {
  try {
    const text = sessionStore()?.getItem(LAST_DISCOVERY_STORAGE_KEY);
    if (!text) return undefined;
    const doc = JSON.parse(text) as { at?: unknown; data?: unknown };
    if (typeof doc.at !== "number" || !doc.data || typeof doc.data !== "object" || !Array.isArray((doc.data as NetworkInfo).hosts)) return undefined;
    return { at: doc.at, data: doc.data as NetworkInfo };
  } catch {
    return undefined;
  }
}

// The answer this page load last stored: an unchanged answer is not written again.
let storedDiscovery: NetworkInfo | undefined;

// Equal contents, whatever the order of their keys (the bridge does not keep it).
const sameAnswer = (a: NetworkInfo | undefined, b: NetworkInfo) => a !== undefined && replaceEqualDeep(a, b) === a;

function rememberDiscovery(data: NetworkInfo): void {
  if (sameAnswer(storedDiscovery, data)) return;
  try {
    sessionStore()?.setItem(LAST_DISCOVERY_STORAGE_KEY, JSON.stringify({ at: Date.now(), data }));
    storedDiscovery = data;
  } catch {
    // a full or refused store only costs the seed
  }
}

async function scanLan(): Promise<NetworkInfo> {
  const shown = queryClient.getQueryData<NetworkInfo>(LAN_DISCOVERY_KEY);
  const result = await discoverLanRobots();
  // The first answer is no change: there is nothing before it to differ from.
  noteDiscoveryAnswer(shown === undefined || sameAnswer(shown, result));
  if (result) rememberDiscovery(result);
  return result;
}

setDiscoveryRescan(() => void queryClient.refetchQueries({ queryKey: LAN_DISCOVERY_KEY, type: "active" }, { cancelRefetch: false }));

export function useLanRobotDiscovery(enabled = true) {
  const interval = useDiscoveryInterval();
  return useQuery({
    queryKey: LAN_DISCOVERY_KEY,
    queryFn: scanLan,
    enabled,
    // Seeded as stale, so the scan still runs at once.
    initialData: () => readLastDiscovery()?.data,
    initialDataUpdatedAt: () => readLastDiscovery()?.at,
    staleTime: 5_000,
    // Every 10 s while someone uses the window or the answers change; see discoveryPace.
    refetchInterval: interval,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
    // A scan that cannot run says why at once; the next periodic scan is the retry.
    retry: false,
  });
}

// ---- nickname rules

export function baseRobotNickname(host: string): string {
  const trimmed = (host ?? "").trim();
  const dot = trimmed.lastIndexOf(".");
  let part = dot >= 0 ? trimmed.slice(dot + 1) : trimmed;
  if (part === "") part = "1";
  const value = /^\d+$/.test(part) ? Number.parseInt(part, 10) : Number.NaN;
  const digits = Number.isFinite(value) && value > 0 ? String(value).padStart(3, "0") : "001";
  return `tandrell-${digits}`;
}

export function defaultRobotNickname(host: string, existing: readonly string[] = []): string {
  const base = baseRobotNickname(host);
  const taken = new Set(existing.map((n) => (n ?? "").trim().toLowerCase()));
  if (!taken.has(base.toLowerCase())) return base;
  for (let i = 2; ; i++) {
    const candidate = `${base}-${i}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

export function validateLanRobotDraft(draft: LanRobotDraft, existing: readonly string[]): string | null {
  const nickname = draft.nickname.trim();
  if (!nickname) return "Robot nickname is required.";
  const lower = nickname.toLowerCase();
  if (existing.some((n) => (n ?? "").trim().toLowerCase() === lower)) return "That robot nickname is already in use on this desktop.";
  return null;
}

export function trimDraft(draft: LanRobotDraft): LanRobotDraft {
  return {
    nickname: draft.nickname.trim(),
    host: draft.host.trim(),
    leftArmPort: draft.leftArmPort.trim(),
    rightArmPort: draft.rightArmPort.trim(),
  };
}

/** Template, owned robot, then its remote configuration; a failed write removes the new robot again. */
export async function addLanRobot(input: LanRobotDraft): Promise<string> {
  const draft = trimDraft(input);
  const template = await invoke("upsert_robot_template", { robotType: "tandrell", robotName: "Tandrell" });
  const owned = await addOwnedRobot(template.id, draft.nickname);
  const config: RemoteConfig = {
    ...DEFAULT_REMOTE_CONFIG,
    remote_ip: draft.host,
    left_arm_port: draft.leftArmPort,
    right_arm_port: draft.rightArmPort,
  };
  try {
    await writeRemoteConfig(draft.nickname, config);
  } catch (error) {
    await deleteOwnedRobot(owned.id).catch(() => undefined);
    throw error;
  }
  return owned.id;
}

export function invalidateOwnedRobots() {
  return queryClient.invalidateQueries({ queryKey: [BASE_OWNED_ROBOT_KEY] });
}

export function findDiscoveredByAddress(info: NetworkInfo | undefined, address: string): DiscoveredRobot | undefined {
  const wanted = address.trim();
  if (!wanted) return undefined;
  return info?.hosts?.find((h) => (h.ipAddress ?? "").trim() === wanted);
}
