#pragma once
// The datasets this installation recorded (<LeRobot home>/pelmor-studio/*), offered for replay.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/record.hpp"

namespace pelmor::remote {

struct LocalDataset {
  std::string name;
  std::string repo_id;
  std::string path;
  std::optional<std::uint64_t> created_at_ms;
  std::uint64_t total_episodes = 0;
  std::uint64_t total_frames = 0;
  static constexpr std::string_view RECORD_NAME = "LocalDataset";
  static constexpr auto fields() {
    using R = LocalDataset;
    return std::tuple{records::field("name", &R::name),
                      records::field("repoId", &R::repo_id),
                      records::field("path", &R::path),
                      records::field("createdAtMs", &R::created_at_ms),
                      records::field("totalEpisodes", &R::total_episodes),
                      records::field("totalFrames", &R::total_frames)};
  }
};

Json encode(const LocalDataset& d);

// Sorted by name, ignoring case (stable). A missing folder gives an empty list. What an earlier call
// read is kept: a dataset whose meta/info.json has the same identity, size and times is not read
// again, nor the folder listed again while its own times stay the same. Any thread (one at a time).
Result<std::vector<LocalDataset>> list_local_replay_datasets();

}  // namespace pelmor::remote
