#pragma once
// The datasets this installation recorded (<LeRobot home>/pelmor-studio/*), offered for replay.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

// A listing as kept: shared by every call that finds nothing changed.
using DatasetList = std::shared_ptr<const std::vector<LocalDataset>>;

// The listing of one datasets folder, kept between calls. The folder, each dataset's meta/ (or the
// dataset's folder while it has none) are watched for changes, so a call while nothing changed answers
// what was kept without looking at any dataset. A dataset whose watch cannot be set (the per-user
// limit of watches, meta/ a link) is looked at on every call instead, and so is one whose
// meta/info.json has other names (a hard link: a change made through another name is told by no
// watch of meta/): its meta/info.json is read again only when its identity, size or times changed.
// Any thread (one call at a time).
class DatasetListing {
 public:
  struct Options {
    // At most this many watches, the folder's own first, as if the kernel's limit were reached there.
    std::size_t watch_budget = SIZE_MAX;
    // Called each time the folder's entries were just listed, before its datasets are looked at.
    std::function<void()> after_listing;
  };
  DatasetListing();
  explicit DatasetListing(Options options);
  ~DatasetListing();
  DatasetListing(const DatasetListing&) = delete;
  DatasetListing& operator=(const DatasetListing&) = delete;

  // Sorted by name, ignoring case (stable). A missing folder gives an empty list.
  Result<DatasetList> list(const std::filesystem::path& root);
  // The datasets watched now; the others are looked at on every call.
  std::size_t watched() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The datasets of <LeRobot home>/pelmor-studio, through one listing kept for the program.
Result<DatasetList> list_local_replay_datasets();

}  // namespace pelmor::remote
