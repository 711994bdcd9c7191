#pragma once
// A test that needs a network of its own (veth pairs, addresses, broadcast) runs again inside a
// network namespace it makes (unshare -n), where nothing it sends can leave the machine. Header only:
// it uses the platform's process tools, which the test programs that need it link.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace pelmor::test {

// Set in the copy that runs inside the namespace.
inline constexpr const char* OWN_NETWORK_VAR = "PELMOR_TEST_NETNS";

inline bool inside_own_network() { return std::getenv(OWN_NETWORK_VAR) != nullptr; }

// Set in a copy that runs with a mount namespace of its own too (OwnNetworkRun::own_mounts): it may
// mount (a small tmpfs, say) where nothing outside it sees.
inline constexpr const char* OWN_MOUNTS_VAR = "PELMOR_TEST_MOUNTNS";

inline bool inside_own_mounts() { return std::getenv(OWN_MOUNTS_VAR) != nullptr; }

struct OwnNetworkRun {
  std::string filter = {};              // the tests to run inside (--gtest_filter)
  std::chrono::seconds limit{60};       // for the whole inner run
  int tests = 1;                        // how many must pass inside
  bool needs_veth = false;              // probe that veth pairs can be made, not only the namespace
  std::vector<std::string> unset = {};  // variables the inner run must not inherit
  bool own_mounts = false;              // a mount namespace of its own too (mounts private to it)
};

// Runs `run.filter` of this program again inside a network namespace of its own and reports its
// outcome here; skips (with the reason) where no such namespace can be made. Call it from the
// test's body when inside_own_network() is false, and return after it.
inline void rerun_in_own_network(const OwnNetworkRun& run) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  SpawnOptions probe;
  probe.program = "unshare";
  probe.args = run.needs_veth
                   ? std::vector<std::string>{"-n", "ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}
                   : std::vector<std::string>{"-n", "true"};
  // unshare makes the new mount namespace's mounts private, so nothing mounted inside reaches out.
  if (run.own_mounts) probe.args.insert(probe.args.begin(), "-m");
  auto can = run_command(probe, std::chrono::seconds(10));
  if (!can || !can->status.success())
    GTEST_SKIP() << "no private network namespace" << (run.needs_veth ? " with veth" : "")
                 << (run.own_mounts ? " and mount namespace" : "") << " available here";
  SpawnOptions o;
  o.program = "unshare";
  o.args = {"-n", self, "--gtest_filter=" + run.filter};
  o.env = current_environment();
  (*o.env)[OWN_NETWORK_VAR] = "1";
  if (run.own_mounts) {
    o.args.insert(o.args.begin(), "-m");
    (*o.env)[OWN_MOUNTS_VAR] = "1";
  }
  for (const auto& name : run.unset) o.env->erase(name);
  auto r = run_command(o, run.limit);
  ASSERT_TRUE(r) << r.error();
  std::printf("%s", r->stdout_bytes.c_str());
  EXPECT_TRUE(r->status.success()) << r->stdout_bytes << r->stderr_bytes;
  const std::string passed = "[  PASSED  ] " + std::to_string(run.tests) + (run.tests == 1 ? " test." : " tests.");
  EXPECT_NE(r->stdout_bytes.find(passed), std::string::npos) << r->stdout_bytes;
}

}  // namespace pelmor::test
