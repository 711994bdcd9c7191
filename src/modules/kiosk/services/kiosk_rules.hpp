#pragma once
// The kiosk's pure text rules: nicknames, drive keys, process-id lines, argument lists and the
// texts built from outside replies. No state, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::kiosk {

// Trim, drop every leading '@', trim again; "Nickname cannot be empty" or "Nickname contains
// invalid characters" (slash, backslash, LF, CR, NUL, and "." / ".." since the name becomes a folder).
Result<std::string> validate_nickname(std::string_view raw);
// The nickname of a host start, a manual-drive start or an untorque, which reaches a program's
// arguments or environment: validate_nickname (its texts first), then the one rule of every robot
// command (directory::validate_nickname). Stops and key packets keep validate_nickname alone, so
// whatever runs can always be stopped.
Result<std::string> validate_start_nickname(std::string_view raw);

// Each key trimmed and lower-cased, kept when it is one of a d e f q r s w x z (order and repeats kept).
std::vector<std::string> filter_manual_drive_keys(const std::vector<std::string>& keys);
// Filtered, sorted by bytes, repeats removed: what a packet carries.
std::vector<std::string> normalize_manual_drive_keys(const std::vector<std::string>& keys);

// Unsigned 32-bit decimal numbers found one per line (optional leading '+'), in line order.
std::vector<std::uint32_t> collect_u32_lines(std::string_view text);

// run --no-sync tandrell-manual-drive --id=… --remote-ip=127.0.0.1 --udp-port=… --fps=30
std::vector<std::string> build_manual_drive_command(std::string_view nickname, std::uint16_t port);
// run --no-sync -m lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque --id=…
std::vector<std::string> build_untorque_args(std::string_view nickname);

// {"nickname":…,"pressed_keys":[…],"sent_at_ms":…}, compact.
std::string manual_drive_packet(std::string_view nickname, const std::vector<std::string>& keys,
                                std::uint64_t sent_at_ms);
// Wall-clock milliseconds since the epoch, 0 before it.
std::uint64_t wall_clock_ms();

// "exit code: N" (hex with 0x when the high bit is set), or the signal form.
std::string untorque_status_text(const ExitStatus& status);

// The failure text of a pairing reply outside 2xx: "{prefix} ({status})" or "{prefix} ({status}): {body}"
// with white space collapsed and the body cut at 300 bytes on a character boundary plus "...".
std::string relay_error_message(std::string_view prefix, long status, std::string_view body);

// RFC 3339 text to milliseconds since the epoch; nullopt when absent, unreadable or before 1970.
std::optional<std::uint64_t> rfc3339_to_ms(const std::optional<std::string>& text);

// A line of the host's output as the console and the log event get it: `raw` is the line without its
// LF; one CR before that LF goes too (`ended_by_lf` false: the stream's last bytes, which keep theirs).
// A line that is not valid UTF-8 reaches neither: nullopt.
std::optional<std::string_view> host_output_line(std::string_view raw, bool ended_by_lf);

// "[\"a\", \"b\"]": a debug-quoted list of texts.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace pelmor::kiosk
