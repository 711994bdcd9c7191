// Wire forms of the back end's records: what a command takes as an argument and what it answers, and
// what an event carries. The generated maps (lib/generated/commands.ts) name their types from here. Forms the pages
// already read through their own modules are re-exported from there; the stores import theirs from
// here, never the reverse. An answer type must describe what the back end really sends (the back
// end's page-records test compares the keys of each form with its record).
import type { BatteryData } from "./battery";
import type { DesktopSerialPortInfo } from "./calibration";
import type { NetworkInfo, RemoteConfig, RemoteConfigEntry } from "./robots";
import type { PaginatedResponse } from "./paging";
import type { TeleopCalibrationStatus } from "./workspace";

export type {
  BatteryData,
  DesktopSerialPortInfo,
  NetworkInfo,
  PaginatedResponse,
  RemoteConfig,
  RemoteConfigEntry,
  TeleopCalibrationStatus,
};
export type OAuthProvider = "google" | "github";

// What the sign-in window hands the account page.
export interface SocialResult {
  status: "success" | "error";
  provider: OAuthProvider | null;
  accountId: string | null;
  email: string | null;
  error: string | null;
  attempt?: string | null;
  source?: string | null;
}
export type ModulesCheckResult = DesktopExtrasStatus;
export type DesktopUpdateCheckResult = DesktopAppUpdateStatus;
export type DesktopEnvironmentSettingsView = DesktopEnvironmentSettings;

// ---- status records the stores read

// "interrupted": a download the app was running when it ended without warning, its partial files kept.
export type ModelDownloadState = "idle" | "starting" | "downloading" | "stalled" | "cancelling" | "completed" | "cancelled" | "interrupted" | "error";

export interface ModelDownloadStatus {
  running: boolean;
  status: ModelDownloadState | string;
  repoId?: string | null;
  modelName?: string | null;
  progress?: number | null;
  downloadedBytes?: number | null;
  totalBytes?: number | null;
  speedBps?: number | null;
  stallSeconds?: number | null;
  currentFile?: string | null;
  currentFileBytes?: number | null;
  currentFileTotalBytes?: number | null;
  message?: string | null;
  cancelRequested?: boolean;
  error?: string | null;
  updatedAtEpochMs?: number | null;
  [key: string]: unknown;
}

export interface DesktopAppUpdateStatus {
  updateAvailable: boolean;
  currentVersion: string | null;
  targetVersion: string | null;
  releaseNotes: string | null;
  parityPassed: boolean;
  force: boolean;
  error: string | null;
}

export type DesktopEnvironment = "production" | "staging" | "local";

export interface DesktopEnvironmentSettings {
  environment: DesktopEnvironment;
  displayName: string;
  badgeLabel: string | null;
  teleopLogLevel: string;
  customGraphqlApiUrl: string;
  customStudioWebUrl: string;
  customUpdaterManifestUrl: string;
  graphqlApiUrl: string;
  studioWebUrl: string;
  updaterManifestUrl: string;
}

export interface DesktopExtrasStatus {
  installed: boolean;
  missing: string[];
}

export interface RuntimeUpdateStatus {
  state: "unknown" | "up_to_date" | "update_available" | "custom_build" | string;
  upToDate?: boolean;
  currentTag?: string | null;
  currentCommit?: string | null;
  latestTag?: string | null;
  latestCommit?: string | null;
  message?: string | null;
  /** The release Install takes while no runtime is installed. */
  installTag?: string | null;
}

export interface SetupProgress {
  running: boolean;
  action?: string | null;
  step?: string | null;
  status?: string | null;
  percent: number;
  message?: string | null;
  error?: string | null;
  startedAt?: number | null;
  stepStartedAt?: number | null;
  log: string[];
}

export interface SetupStepEvent {
  step: string;
  status: string;
  message?: string | null;
}

/** A UTC time as the back end writes it (text). */
export type TimeText = string;

// ---- database rows

export interface RobotRow {
  id: string;
  name: string | null;
  long_name: string | null;
  description: string | null;
  short_description: string | null;
  image: string | null;
  robot_type: string | null;
  github_url: string | null;
  created_at: TimeText | null;
  updated_at: TimeText | null;
  deleted_at: TimeText | null;
}

export interface OwnedRobotRow {
  id: string;
  robot_id: string;
  nickname: string | null;
  registration_date: TimeText;
  confirmation_date: TimeText;
  last_active_date: TimeText;
  created_at: TimeText | null;
  updated_at: TimeText | null;
  deleted_at: TimeText | null;
}

export interface AiModelRow {
  id: string;
  name: string;
  model_path: string;
  model_path_relative: string | null;
  latest_checkpoint: number | null;
  created_at: TimeText | null;
  updated_at: TimeText | null;
  deleted_at: TimeText | null;
}

export interface CommandLogRow {
  id: string;
  command: string;
  description: string | null;
  status: string;
  exit_code: number | null;
  output: string | null;
  error_message: string | null;
  robot_id: string | null;
  owned_robot_id: string | null;
  execution_time_ms: number | null;
  started_at: TimeText;
  completed_at: TimeText | null;
  created_at: TimeText | null;
  updated_at: TimeText | null;
  deleted_at: TimeText | null;
}

export type CommandLogWithRobot = CommandLogRow & { robot: RobotRow | null };

/** An owned robot with its template, as the registry answers it; lib/robots.ts reads it through its own tolerant form. */
export type OwnedRobotWithRobot = OwnedRobotRow & { robot: RobotRow | null; [key: string]: unknown };

// ---- requests

export interface AddOwnedRobotRequest {
  robot_id: string;
  nickname?: string | null;
}

export interface UpdateOwnedRobotNicknameRequest {
  id: string;
  nickname: string;
}

export interface PaginationParameters {
  page?: number | null;
  page_size?: number | null;
}

export interface CommandLogFilters {
  robot_id?: string | null;
  owned_robot_id?: string | null;
  status?: string | null;
  command?: string | null;
  started_after?: TimeText | null;
  started_before?: TimeText | null;
  completed_after?: TimeText | null;
  completed_before?: TimeText | null;
}

export interface RemoteTeleopConfig {
  nickname: string;
  remote_ip: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  fps: number;
  display_data?: boolean;
}

export interface RemoteRecordConfig {
  robot_id: string;
  nickname: string;
  remote_ip: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  repo_id: string;
  num_episodes: number;
  episode_time_s: number;
  reset_time_s: number;
  single_task: string;
  display_data?: boolean;
}

export interface RemoteReplayConfig {
  nickname: string;
  remote_ip: string;
  repo_id: string;
  root?: string | null;
  episode: number;
  fps: number;
  play_sounds?: boolean;
}

export interface RemoteRolloutConfig {
  nickname: string;
  remote_ip: string;
  model_path: string;
  task: string;
  duration: number;
  display_data?: boolean;
  record_data?: boolean;
}

export interface RemoteInferenceConfig {
  nickname: string;
  remote_ip: string;
  model_path: string;
  single_task: string;
  fps: number;
  episode_time_s?: number | null;
  display_data: boolean;
  display_ip?: string | null;
  display_port?: number | null;
  display_compressed_images: boolean;
}

export interface RemoteCalibrationConfig {
  nickname: string;
  robot_type: string;
  full_reset: boolean;
}

export interface DesktopTeleopCalibrationConfig {
  nickname: string;
  teleop_type: string;
  left_arm_port: string;
  right_arm_port: string;
}

export interface DesktopTeleopCalibrationStatusConfig {
  nickname: string;
  teleop_type: string;
}

export interface SaveDesktopEnvironmentSettingsRequest {
  environment: string;
  customGraphqlApiUrl?: string | null;
  customStudioWebUrl?: string | null;
  customUpdaterManifestUrl?: string | null;
  teleopLogLevel?: string | null;
}

export interface SaveKioskEnvironmentSettingsRequest {
  environment: string;
  customAppBaseUrl?: string | null;
  customApiBaseUrl?: string | null;
}

export interface DesktopStudioLoginRequest {
  email: string;
  password: string;
  provider: number;
  intent?: string | null;
}

export interface QueueDatasetMetadataRequest {
  robotId: string;
  datasetId: string;
  metadata: unknown;
}

// ---- robot files

export interface Arm {
  port: string;
}

export interface Camera {
  type: string;
  camera_index: number;
  fps: number;
  width: number;
  height: number;
  color_mode: string;
}

export interface Config {
  leader_arms: Record<string, Arm>;
  follower_arms: Record<string, Arm>;
  cameras: Record<string, Camera>;
}

export interface MotorCalibration {
  id: number;
  drive_mode: number;
  homing_offset: number;
  range_min: number;
  range_max: number;
}

/** Motor name to its calibration; empty when the robot has no calibration yet. */
export type Calibration = Record<string, MotorCalibration>;

export interface LocalDataset {
  name: string;
  repoId: string;
  path: string;
  createdAtMs: number | null;
  totalEpisodes: number;
  totalFrames: number;
}

// ---- answers

export interface ModelSyncResult {
  added: number;
  updated: number;
  restored: number;
  removed: number;
}

export interface KioskUpdateCheckResult {
  updateAvailable: boolean;
  appUpdateAvailable: boolean;
  lerobotUpdateAvailable: boolean;
  appCurrent: string | null;
  appRemote: string | null;
  appCurrentCommit: string | null;
  appRemoteCommit: string | null;
  lerobotCurrent: string | null;
  lerobotRemote: string | null;
  lerobotCurrentCommit: string | null;
  lerobotRemoteCommit: string | null;
  /** Every cause of a failed check, joined with " | " (what the log keeps). */
  error: string | null;
  /** The causes that concern the kiosk app alone (its listing, its settings), and the runtime's alone. */
  appError: string | null;
  lerobotError: string | null;
}

export interface KioskUpdateProgress {
  running: boolean;
  action: string | null;
  step: string | null;
  status: string | null;
  percent: number;
  message: string | null;
  error: string | null;
  startedAt: number | null;
  stepStartedAt: number | null;
  log: string[];
}

export interface KioskCloudPairingInfo {
  environment: string;
  portalBaseUrl: string;
  apiBaseUrl: string;
  deviceId: string;
  robotModelName: string;
  pairingCode: string | null;
  expiresAtMs: number | null;
  status: string;
  ownedRobotId: string | null;
  claimedAtMs: number | null;
  errorMessage: string | null;
}

/** The answer of get_system_info, snake_case; the kiosk store renames it. */
export interface SystemInfoRecord {
  ip_address: string;
  temperature: string;
  battery_data: BatteryData;
}

export interface WifiNetwork {
  ssid: string;
  signal_strength: number;
  security: string;
}

export interface AccessPointCredentials {
  ssid: string;
  password: string;
}

/** How the robot's one network switch (access point on or off, a Wi-Fi join) ended. */
export interface ConnectionSwitchResult {
  kind: "access_point" | "wifi" | "wifi_connect";
  ok: boolean;
  /** The answer (an access point's address, may be empty) or the error. */
  message: string;
  started_at: string;
  finished_at: string;
}

/** Whether a network switch runs now (which, since when) and how the last one ended. */
export interface ConnectionSwitchState {
  running: boolean;
  kind?: ConnectionSwitchResult["kind"] | null;
  started_at?: string | null;
  last?: ConnectionSwitchResult | null;
}

export interface KioskEnvironmentSettingsView {
  environment: string;
  displayName: string;
  badgeLabel: string | null;
  customAppBaseUrl: string;
  customApiBaseUrl: string;
  appBaseUrl: string;
  apiBaseUrl: string;
}

/** The studio's sign-in reply as received, whatever its status. */
export interface StudioLoginResponse {
  status: number;
  body: unknown;
}

export interface DatasetSyncIdentity {
  installationId: string;
  customerId: string | null;
  createdAt: string;
}

export interface QueuedDatasetMetadata {
  id: string;
  objectKey: string;
  payloadSha256: string;
  state: string;
  duplicate: boolean;
}

export interface TransmitSummary {
  attempted: number;
  completed: number;
  failed: number;
}

export interface UploadDataset {
  name: string;
  path: string;
  infoPath: string;
  codebaseVersion: string;
  totalEpisodes: number;
  totalFrames: number;
}

export interface SkippedDataset {
  name: string;
  path: string;
  reason: string;
}

export interface DiscoveryReport {
  protocolVersion: number;
  root: string;
  datasets: UploadDataset[];
  skipped: SkippedDataset[];
}

export interface UploadJob {
  id: string;
  sourcePath: string;
  repoId: string;
  revision: string;
  state: string;
  createdAt: string;
  updatedAt: string;
  startedAt: string | null;
  completedAt: string | null;
  attemptCount: number;
  nextAttemptAt: number | null;
  filesTotal: number | null;
  bytesTotal: number | null;
  remoteUrl: string | null;
  lastError: string | null;
}

export interface JobsReport {
  protocolVersion: number;
  jobs: UploadJob[];
}

/** What the start-up tells about the database: a damaged file kept aside, or none opened (and why). */
export interface DatabaseNotice {
  kind: "recovered" | "unavailable" | "waiting" | "readOnly";
  message: string;
  keptAt: string | null;
}

/** Whether a host runs on the robot; for one this program started, how long it has run and whether it reported ready. */
export interface KioskHostStatus {
  active: boolean;
  /** Null for a host started outside this program. */
  readyReported: boolean | null;
  runningMs: number | null;
}

/** The last end of a run of one kind on one nickname, kept by the back end until that kind starts there again. */
export interface KeptRunEnd {
  kind: string;
  nickname: string;
  how: "stopped" | "died" | "failedStart" | "forced" | "completed";
  exitCode: number | null;
  signal: number | null;
  /** How it ended in plain words ("ended by signal 9 (SIGKILL)"). */
  reason: string | null;
  /** The first line of the run's own output that said what went wrong. */
  cause: string | null;
  /** The kind's own words for the end ("Robot process died unexpectedly"); empty when it has none. */
  message: string;
  /** When it ended, in ms since the epoch. */
  at: number;
}

// ---- event payloads

/** A run that ended without being stopped: how it ended, with the run's own words. */
export interface RunEndEvent {
  exit_code: number | null;
  message: string;
  nickname: string;
  /** How it ended in plain words ("ended by signal 9 (SIGKILL)"). */
  reason: string;
  signal: number | null;
}

/** A stopped run whose data was being saved; forced when its time ran out and the data is lost. */
export interface RunFinalizedEvent {
  forced: boolean;
  nickname: string;
}

export interface KioskHostStarted {
  message: string;
  nickname: string;
  pid: number;
}

export interface KioskHostStopped {
  exit_code: null;
  message: string;
  nickname: string;
  pid: number;
}

/** A stop that failed, or a host that ended by itself (then with how it ended). */
export type KioskHostStopError = { error: string; nickname: string } | (RunEndEvent & { error: string });

/** A download's full status, or the numbers of one progress line, or a metadata error. */
export type ModelDownloadProgress = Partial<ModelDownloadStatus> & Pick<ModelDownloadStatus, "status">;

export interface WindowEvent {
  label: string;
}

export interface WindowErrorEvent {
  label: string;
  error: string;
}

/** One step of an update download, on the channel the page named. */
export type UpdaterDownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };
