import { describe, expect, it } from "vitest";
import { maskForLog, normalizeOAuthProvider, providerLabel, shorten, studioFailureText } from "@/lib/studioAuth";

describe("sign-in log masking", () => {
  it.each([
    [{ email: "a@b.c", password: "p".repeat(20) }, { email: "a@b.c", password: "*".repeat(12) }],
    [{ password: "ab" }, { password: "***" }],
    [{ password: "" }, { password: "***" }],
    [{ accessToken: 42, nested: { Cookie: "c=1", list: [{ secretKey: "abcd" }] } }, { accessToken: "***", nested: { Cookie: "***", list: [{ secretKey: "****" }] } }],
    ['{"password":"hunter22","email":"x"}', '{"password":"********","email":"x"}'],
    ["token=abcdef&next=1; Authorization: Bearer", "token=******&next=1; Authorization: ******"],
    [null, null],
  ])("%j is logged as %j", (input, logged) => {
    expect(maskForLog(input)).toEqual(logged);
  });
});

describe("sign-in failure texts", () => {
  it.each([
    [{ status: 401, code: "invalid_credentials", message: "bad" }, "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again."],
    [{ status: 404, code: null, message: "x" }, "Studio sign-in endpoint was not found. Check the configured Studio website URL and try again."],
    [{ status: 400, code: "INVALID_CREDENTIALS", message: "x" }, "Invalid email or password."],
    [{ status: 502, code: "proxy_failed", message: "x" }, "Studio login is unavailable right now. Please try again in a moment."],
    [{ status: 400, code: "other", message: "  many\n\n  spaces  " }, "many spaces"],
    [{ status: 500, code: null, message: "" }, "Login failed. Please try again."],
  ])("%j reads %j", (failure, text) => {
    expect(studioFailureText(failure)).toBe(text);
  });

  it("shortens past 160 characters to 159 and an ellipsis, trimmed first", () => {
    expect(shorten("x".repeat(160))).toBe("x".repeat(160));
    expect(shorten(`${"y".repeat(158)} zzz`)).toBe(`${"y".repeat(158)}...`);
  });

  it("keeps the cause at the end of a long failure whole", () => {
    const long = `Failed to reach Studio login at https://studio.example.test/${"p".repeat(150)}: Operation timed out after 10000 milliseconds`;
    const short = shorten(long);
    expect(short.length).toBeLessThanOrEqual(160);
    expect(short.startsWith("Failed to reach Studio login at https://studio.example.test/")).toBe(true);
    expect(short.endsWith("...: Operation timed out after 10000 milliseconds")).toBe(true);
  });

  it("names providers and keeps only the two social ones", () => {
    expect(["google", "github", "credentials", "other", null].map(providerLabel)).toEqual(["Google", "GitHub", "Email & Password", "Unknown", "Unknown"]);
    expect(["google", "github", "Google", "credentials", 1].map(normalizeOAuthProvider)).toEqual(["google", "github", null, null, null]);
  });
});
