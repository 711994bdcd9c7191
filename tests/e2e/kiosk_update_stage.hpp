// The kiosk's own update as its end-to-end tests stage it: the program in kiosk mode, local bare
// repositories with release tags as its remotes (the robot's checkout on the older ones) with their
// tools (a fake sudo on PATH), and the loopback release-tags listings whose addresses it reads.
#pragma once

#include "e2e/e2e_program.hpp"
#include "setup/kiosk_repos.hpp"

namespace pelmor::test {

struct KioskUpdateStage {
  static constexpr const char* APP_TAGS = "/app-tags";
  static constexpr const char* RUNTIME_TAGS = "/runtime-tags";

  KioskUpdateStage() {
    // The repositories' tools; the home stays the program's own.
    for (const auto& [k, v] : repos.env())
      if (k != "HOME") app.set(k, v);
    app.kiosk();
    app.set("TANDRELL_KIOSK_APP_TAGS_URL", server.url(APP_TAGS));
    app.set("TANDRELL_KIOSK_LEROBOT_TAGS_URL", server.url(RUNTIME_TAGS));
    app.set("TANDRELL_UPDATER_URL", server.url("/latest.json"));
  }

  // Each listing names its part's two releases, the newer first.
  void list_app_releases() {
    server.put(APP_TAGS, tags_listing({{"kiosk/1.1.0", repos.app_v2}, {"kiosk/1.0.0", repos.app_v1}}));
  }
  void list_runtime_releases() {
    server.put(RUNTIME_TAGS, tags_listing({{"pelmor/0.2.0", repos.runtime_v2}, {"pelmor/0.1.0", repos.runtime_v1}}));
  }
  // The listing's server refuses to list (an error status).
  void refuse(const char* listing) { server.put(listing, "[]", 500); }

  WindowStart app;
  KioskRepos repos{app.root() / "repos"};
  TagServer server;
};

}  // namespace pelmor::test
