#pragma once
// Manual driving from the kiosk screen: one bridge program per robot (run through uv) that reads
// key-state datagrams on a loopback UDP port. Packets only ever go from 127.0.0.1 to 127.0.0.1.
// The bridge runs under the run supervisor and starts through its start sequence; a stop ends its
// whole process group.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/kiosk/services/kiosk_runs.hpp"
#include "services/runs/run_description.hpp"

namespace pelmor::kiosk {

extern const runs::RunRules& MANUAL_DRIVE_RULES;

// 127.0.0.1:5561 (or PELMOR_MANUAL_DRIVE_PORT) when free, else a port the system picks; nothing
// stays bound.
Result<std::uint16_t> reserve_manual_drive_udp_port();
// <project root>/logs/manual-drive.log
Result<std::filesystem::path> manual_drive_log_path(const directory::BaseDir& base);
// One datagram from a fresh socket on 127.0.0.1:0 to 127.0.0.1:port.
Result<void> send_manual_drive_packet(std::string_view nickname, const std::vector<std::string>& keys,
                                      std::uint16_t port);

Result<void> send_manual_drive_keys(KioskManualDriveProcess& registry, std::string_view nickname,
                                    const std::vector<std::string>& keys);
Result<std::string> stop_manual_drive_bridge(KioskManualDriveProcess& registry, std::string_view nickname);
Result<std::string> start_kiosk_manual_drive(AppContext& app, const std::shared_ptr<KioskManualDriveProcess>& registry,
                                             std::string_view nickname);

}  // namespace pelmor::kiosk
