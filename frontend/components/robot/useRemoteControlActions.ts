"use client";
import { notify } from "@/lib/notify";
import type { RemoteConfig } from "@/lib/robots";
import { readinessChecks, startRemoteRecord, startRemoteTeleop, stopRemoteRecord, stopRemoteTeleop, validateRecordSettings } from "@/lib/runs";
import { setLastRunEnd } from "@/lib/runEnd";
import { PageError, failRun, type useRunProcess } from "./useRunProcess";

/** The teleoperation stop's answer in plain words; an answer it does not know is quoted as it is. */
export function teleopStoppedText(nick: string, reply: unknown): string {
  const text = typeof reply === "string" ? reply.trim() : JSON.stringify(reply);
  if (text === `Teleop command stop sent for nickname: ${nick}`) return `Remote Teleop stopped on ${nick}.`;
  if (text === `Teleop process not found. Stop command sent for nickname: ${nick}`) return `Remote Teleop on ${nick} had already stopped.`;
  return `Remote Teleop stopped: ${text}`;
}

export interface RemoteControlInputs {
  run: ReturnType<typeof useRunProcess>;
  recording: boolean;
  controlType: "record" | "teleop";
  nick: string;
  robotId: string | null | undefined;
  remote: RemoteConfig | undefined;
  readiness: ReturnType<typeof readinessChecks>;
  validation: ReturnType<typeof validateRecordSettings>;
  fallback: boolean;
}

/** Starting and stopping a teleoperation or recording run; a failure is told and kept beside the controls. */
export function useRemoteControlActions({ run, recording, controlType, nick, robotId, remote, readiness, validation, fallback }: RemoteControlInputs) {
  const fail = (error: unknown) => failRun(run, error, "Failed to toggle control:");

  const start = () =>
    run.busyWhile(async () => {
      run.markStarting();
      try {
        if (!readiness.ready) {
          throw new PageError(readiness.blockingMessage || (recording ? "Recording setup is incomplete." : "Teleoperation setup is incomplete."));
        }
        if (recording && !validation.ok) throw new PageError(validation.message || "Recording settings are incomplete.");
        await run.awaitReady();
        const ports = fallback ? { left_arm_port: "", right_arm_port: "" } : { left_arm_port: remote?.left_arm_port ?? "", right_arm_port: remote?.right_arm_port ?? "" };
        const common = { nickname: nick, remote_ip: remote?.remote_ip ?? "", ...ports, keyboard: remote?.keyboard ?? "" };
        if (recording && validation.ok) {
          await startRemoteRecord({
            // The back end refuses a blank robot id with its own text.
            robot_id: robotId ?? "",
            ...common,
            repo_id: validation.repoId,
            num_episodes: validation.numEpisodes,
            episode_time_s: validation.episodeTimeS,
            reset_time_s: validation.resetTimeS,
            single_task: validation.task,
            display_data: remote?.display_data ?? false,
          });
        } else {
          // Ready only with a frame rate (readiness above), so the fallback is never sent.
          await startRemoteTeleop({ ...common, fps: remote?.fps ?? 0, display_data: remote?.display_data ?? false });
        }
      } catch (error) {
        const { text, note } = fail(error);
        // The start failed: its cause stays beside the controls once the notice has gone.
        setLastRunEnd(nick, controlType, text, note);
      }
    });

  const stop = () =>
    run.busyWhile(async () => {
      try {
        if (!recording) {
          const reply = await stopRemoteTeleop(nick);
          run.ended();
          notify.success(teleopStoppedText(nick, reply), { robot: nick });
          return;
        }
        await run.stopAndFinalize({
          stop: () => stopRemoteRecord(nick),
          finalizedEvent: "record-process-finalized",
          waitWhenReplyHas: "stop requested",
          timeoutMs: 35_000,
          timeoutText: "Recording took too long to finish saving. Check the record logs.",
          done: (finalized) => {
            run.ended();
            // A forced end (what was being saved may be lost) is told page-wide, from its event.
            if (finalized?.forced !== true) notify.success("Recording stopped and saved.");
          },
        });
      } catch (error) {
        fail(error);
      }
    });

  return { start, stop };
}
