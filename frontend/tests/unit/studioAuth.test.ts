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
    // The status comes first: a 401 or a 404 reads its own text whatever code or message it carries.
    [{ status: 401, code: "invalid_credentials", message: "bad" }, "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again."],
    [{ status: 401, code: null, message: "Invalid email or password.", body: { error: { message: "Invalid email or password." } } }, "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again."],
    [{ status: 401, code: "other", message: "Account locked  for 5 minutes.", body: { error: { message: "Account locked  for 5 minutes.", code: "other" } } }, "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again."],
    [{ status: 401, code: null, message: "Studio login failed with status 401.", body: {} }, "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again."],
    [{ status: 404, code: "account_not_found", message: "x" }, "Studio sign-in endpoint was not found. Check the configured Studio website URL and try again."],
    [{ status: 400, code: "account_not_found", message: "x" }, "No Studio account exists for that email. Create one on the Studio website first."],
    // A code the server makes up is no key of anything here.
    [{ status: 400, code: "constructor", message: "Bad request." }, "Bad request."],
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

  it("a failure that got no answer is shown whole, address and cause", () => {
    const address = `http://127.0.0.1:18080/${"p".repeat(40)}/api/relay-auth/login`;
    const text = `Failed to reach Studio login at ${address}: error sending request for url (${address}): Couldn't connect to server`;
    expect(text.length).toBeGreaterThan(160);
    expect(studioFailureText({ status: null, code: null, message: text })).toBe(text);
    expect(studioFailureText(new Error(text))).toBe(text);
  });

  it("names providers and keeps only the two social ones", () => {
    expect(["google", "github", "credentials", "other", null].map(providerLabel)).toEqual(["Google", "GitHub", "Email & Password", "Unknown", "Unknown"]);
    expect(["google", "github", "Google", "credentials", 1].map(normalizeOAuthProvider)).toEqual(["google", "github", null, null, null]);
  });
});
