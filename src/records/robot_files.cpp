/*
 * Builds the starting robot configuration and wraps an encoded calibration in the two-element
 * array that answers a read.
 */
#include "records/robot_files.hpp"

namespace pelmor::records {

Config default_config() {
  Config c;
  c.leader_arms["main"] = Arm{"COM18"};
  c.follower_arms["main"] = Arm{"COM21"};
  // Set by position in Camera's member order: index 0, 30 fps, width 640, height 480.
  c.cameras["main"] = Camera{"opencv", 0, 30, 640, 480, "rgb"};
  return c;
}

Json read_calibration_reply(const Calibration& c) {
  Json reply = Json::array();
  reply.push_back(encode(c));
  reply.push_back(true);
  return reply;
}

}  // namespace pelmor::records
