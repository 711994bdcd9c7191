import { describe, expect, it, vi } from "vitest";
import { cutLogMessage, formatLogMessage, initFrontendLogger } from "@/lib/logger";
import { invoke } from "@/lib/commands";
import { installFakeBridge } from "../support/fakeBridge";

describe("log message formatting", () => {
  it("formats texts, errors and values and masks secret fields", () => {
    const error = new TypeError("boom");
    error.stack = "stack-line";
    expect(formatLogMessage(["a", 1, { b: true }])).toBe('a 1 {"b":true}');
    expect(formatLogMessage([error])).toBe("TypeError: boom\nstack-line");
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(formatLogMessage([circular])).toBe("[object Object]");
    expect(formatLogMessage([{ ssid: "Home", password: "pw123", accessToken: "t" }])).toBe('{"ssid":"Home","password":"***","accessToken":"***"}');
  });

  it("masks the values of every common secret spelling in objects", () => {
    const cases: [string, boolean][] = [
      ["password", true], ["pass", true], ["pwd", true], ["pw", true], ["api_key", true], ["apiKey", true],
      ["x-api-key", true], ["X-API-Key", true], ["db_pass", true], ["userPw", true], ["client_secret", true],
      ["refresh_token", true], ["passphrase", true], ["ssid", false], ["bypass", false], ["passCount", false],
      ["compass", false], ["keyboard", false],
      ["auth", true], ["basic_auth", true], ["key", true], ["ssh_key", true], ["sessionid", true], ["session_id", true],
      ["PHPSESSID", true], ["jwt", true], ["pin", true], ["wifiPin", true], ["mot_de_passe", true], ["Passwort", true],
      ["author", false], ["spin", false], ["keys", false], ["hotkey", false], ["pinned", false], ["session", false],
      // The back end's one table names these too.
      ["pass_phrase", true], ["credentials", true], ["X-Amz-Credential", true], ["X-Amz-Signature", true], ["psk", true],
      ["wifi_psk", true], ["otp", true], ["otpCount", false], ["psks", false],
      ["device_code", true], ["deviceCode", true], ["pairing_code", true], ["PairingCode", true], ["user_code", false],
      ["status_code", false],
    ];
    for (const [key, secret] of cases) {
      expect(formatLogMessage([{ [key]: "v4lue" }]), key).toBe(JSON.stringify({ [key]: secret ? "***" : "v4lue" }));
    }
  });

  it("keeps the names of a Cookie header's cookies and masks every value", () => {
    const cases: [unknown, unknown][] = [
      [{ Cookie: "theme=dark; sid=s3cret; lang=en" }, { Cookie: "theme=***; sid=***; lang=***" }],
      [{ cookie: "a=1;b=s3cret" }, { cookie: "a=***;b=***" }],
      [{ Cookie: "s3cret" }, { Cookie: "***" }],
      [{ Cookie: "sid=s3cret; broken" }, { Cookie: "***" }],
      [{ "Set-Cookie": "sid=s3cret; Path=/" }, { "Set-Cookie": "***" }],
      [{ headers: { Cookie: "sid=s3cret" } }, { headers: { Cookie: "sid=***" } }],
    ];
    for (const [value, masked] of cases) expect(formatLogMessage([value])).toBe(JSON.stringify(masked));
  });

  it("cuts at 4,000 characters", () => {
    const exact = "x".repeat(4000);
    expect(cutLogMessage(exact)).toBe(exact);
    expect(cutLogMessage(exact + "y")).toBe(`${exact}...`);
  });
});

describe("front-end logger", () => {
  it("copies console calls once started, never the command arguments", async () => {
    const bridge = installFakeBridge({ write_frontend_log: { value: null }, connect_to_wifi: { error: "bad password" } });
    const printed = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    initFrontendLogger();
    initFrontendLogger();
    console.warn("careful", "x".repeat(4001));
    console.info("");
    await invoke("connect_to_wifi", { ssid: "Home", password: "s3cret-pass" }).catch(() => undefined);
    window.dispatchEvent(new ErrorEvent("error", { message: "bad thing", filename: "app.js", lineno: 3, colno: 7 }));
    await Promise.resolve();
    const sent = bridge.callsOf("write_frontend_log").map((c) => c.args as { level: string; message: string });
    expect(printed).toHaveBeenCalled();
    expect(sent[0].level).toBe("warn");
    expect(sent[0].message).toHaveLength(4003);
    expect(sent[0].message.endsWith("...")).toBe(true);
    expect(sent.some((s) => s.message === "")).toBe(false);
    expect(sent).toContainEqual({ level: "error", message: "window.error bad thing app.js:3:7" });
    expect(JSON.stringify(sent)).not.toContain("s3cret-pass");
    expect(sent.filter((s) => s.level === "warn")).toHaveLength(1);
  });
});
