// Checked by `tsc --noEmit` (npm run typecheck), never run: each @ts-expect-error must meet a real
// compile error, so a command client that stopped checking names, keys or answers fails the check.
import { emit, invoke, listen, subscribe, type AnswerOf, type ArgsOf, type EventsCarrying, type PayloadOf } from "@/lib/commands";
import { COMMANDS, type CommandName } from "@/lib/generated/commands";
import type { KioskHostStopError, OwnedRobotRow, RemoteConfig, RunEndEvent, RunFinalizedEvent, SocialResult, UpdaterDownloadEvent } from "@/lib/records";

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | undefined {
  return undefined;
}

export async function wrongCallsDoNotCompile() {
  // A name the back end does not have.
  // @ts-expect-error unknown command
  await invoke("get_app_modes");
  // @ts-expect-error unknown command, with arguments
  await invoke("read_remote_configs", { nickname: "a" });
  // @ts-expect-error a shell call that is not in the plugin list
  await invoke("plugin:fs|read_file", { path: "/etc/passwd" });

  // A key the command does not decode, a missing key, a value of the wrong type.
  // @ts-expect-error unknown key
  await invoke("read_remote_config", { nickname: "a", nick: "a" });
  // @ts-expect-error misspelt key
  await invoke("get_log_tail_all", { maxLine: 400 });
  // @ts-expect-error missing key
  await invoke("write_remote_config", { nickname: "a" });
  // @ts-expect-error no argument object at all for a command with a required key
  await invoke("read_remote_config");
  // @ts-expect-error wrong value type
  await invoke("set_remote_teleop_keys", { nickname: "a", keys: "w" });
  // @ts-expect-error a key inside a record argument
  await invoke("add_owned_robot", { request: { robotId: "t", nickname: "n" } });
  // @ts-expect-error a command without keys takes no argument object
  await invoke("get_owned_robots", {});
}

export async function rightCallsCompile() {
  // Keys that may be left out, no object for a command without keys, null for "not given".
  await invoke("get_log_tail_all");
  await invoke("get_log_tail_all", { maxLines: 400, maxLinesPerFile: 200 });
  await invoke("upsert_robot_template", { robotType: "tandrell", robotName: null });
  await invoke("get_app_mode");
  await invoke("plugin:opener|open_url", { url: "https://example.invalid/" });

  // Answers are the back end's wire forms.
  const renamed = await invoke("update_owned_robot_nickname", { request: { id: "1", nickname: "n" } });
  assertType<Equal<typeof renamed, OwnedRobotRow>>();
  const config = await invoke("read_remote_config", { nickname: "a" });
  assertType<Equal<typeof config, RemoteConfig>>();
  assertType<Equal<AnswerOf<"get_app_mode">, boolean>>();
  assertType<Equal<AnswerOf<"stop_remote_record">, string>>();
  assertType<Equal<ArgsOf<"get_owned_robot_by_id">, { id: string }>>();
}

export async function wrongEventsDoNotCompile(result: SocialResult) {
  // @ts-expect-error an event the back end does not send
  await listen("teleop-logs", () => undefined);
  // @ts-expect-error a payload read as another event's
  await listen("teleop-process-shutdown", ({ payload }) => payload.toUpperCase());
  // @ts-expect-error the channel of an update download keeps its prefix
  await listen("progress:1", () => undefined);
  // @ts-expect-error a hand-written payload type is no longer taken
  subscribe<RunEndEvent>("teleop-log", () => undefined);
  // @ts-expect-error pages emit only the events they send each other
  await emit("teleop-log", "[a] line");
  // @ts-expect-error with that event's payload
  await emit("desktop-oauth-result", { status: "success" });
  await emit("desktop-oauth-result", result);
}

export async function eventsCarryTheirPayloads() {
  await listen("teleop-log", ({ payload }) => payload.toUpperCase());
  await listen("updater-progress:42", ({ payload }) => {
    if (payload.event === "Progress") assertType<Equal<typeof payload.data, { chunkLength: number }>>();
  });
  assertType<Equal<PayloadOf<"record-process-shutdown">, RunEndEvent>>();
  assertType<Equal<PayloadOf<"rollout-process-finalized">, RunFinalizedEvent>>();
  assertType<Equal<PayloadOf<"kiosk-host-stop-error">, KioskHostStopError>>();
  assertType<Equal<PayloadOf<`updater-progress:${string}`>, UpdaterDownloadEvent>>();
  assertType<Equal<EventsCarrying<RunFinalizedEvent>, "record-process-finalized" | "rollout-process-finalized">>();
}

// The runtime table lists every typed command with its decoding order.
const everyName: CommandName[] = Object.keys(COMMANDS) as (keyof typeof COMMANDS)[];
assertType<Equal<keyof typeof COMMANDS, CommandName>>();
export const surfaceSize = everyName.length;
