#include "services/runs/uv_probe.hpp"

#include <fcntl.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runs/process_fixtures.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor {
namespace {

namespace fs = std::filesystem;

// A fake uv that counts its "--version" runs, one line each, in a file beside it.
struct CountingUv {
  fs::path path, count;

  // Both variants log the probe before they exit, so a failing run is counted too. The failing one
  // falls out of the if and exits 1; the passing one exits 2 only for arguments other than
  // "--version".
  std::string body(bool passes) const {
    return "if [ \"$1\" = --version ]; then echo . >> '" + count.string() + "'; " +
           (passes ? "echo 'uv 0.0.0-fake'; exit 0; fi\nexit 2\n" : "fi\nexit 1\n");
  }
  int probes() const { return static_cast<int>(test::read_lines(count).size()); }
};

enum class Change {
  None,
  ReplacedByCopy,    // a new file of the same content renamed over it
  RewrittenFailing,  // the same file truncated and written again
  RewrittenPassing,
  NotExecutable,
  Touched,  // only its modification time set back
};

struct Step {
  Change change;
  bool usable;
  int probes;  // "--version" runs so far
};

TEST(UvProbeMemory, AnUnchangedUvRunsOnceAndAnyChangeOrFailureIsProbedAgain) {
  struct Case {
    const char* name;
    bool passes_at_first;
    std::vector<Step> steps;
  };
  // The count shows what was remembered. In "rewritten in place to fail" the last step changes
  // nothing, yet the count goes from 2 to 3, because a failure is asked again. In "made not
  // executable" it stays at 1, because the script never starts and so can't log a run.
  const std::vector<Case> cases = {
      {"unchanged", true, {{Change::None, true, 1}, {Change::None, true, 1}, {Change::None, true, 1}}},
      {"replaced by a copy of itself",
       true,
       {{Change::None, true, 1}, {Change::ReplacedByCopy, true, 2}, {Change::None, true, 2}}},
      {"rewritten in place to fail",
       true,
       {{Change::None, true, 1}, {Change::RewrittenFailing, false, 2}, {Change::None, false, 3}}},
      {"failing, then fixed",
       false,
       {{Change::None, false, 1},
        {Change::None, false, 2},
        {Change::RewrittenPassing, true, 3},
        {Change::None, true, 3}}},
      {"made not executable", true, {{Change::None, true, 1}, {Change::NotExecutable, false, 1}}},
      {"touched", true, {{Change::None, true, 1}, {Change::Touched, true, 2}, {Change::None, true, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected counts start from 1 in each case, so each has its own fixture and its own
    // counter file.
    test::ProcessFixture f;
    const fs::path data = f.home.app_data();
    const CountingUv uv{data / "bin" / "uv", f.home.root() / "probes"};
    test::write_script(uv.path, uv.body(c.passes_at_first));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.change) {
        case Change::None:
          break;
        case Change::ReplacedByCopy: {
          const fs::path copy = data / "bin" / "uv.new";
          fs::copy_file(uv.path, copy);
          ::chmod(copy.c_str(), 0755);
          // The rename puts a different file under the same path, so equal content alone must not
          // keep the old pass alive.
          fs::rename(copy, uv.path);
          break;
        }
        case Change::RewrittenFailing:
        case Change::RewrittenPassing: {
          // Truncating keeps the file and its executable bits, so only content and times change.
          // The stream closes at the end of this block, before the resolver tries to run the
          // script.
          std::ofstream out(uv.path, std::ios::binary | std::ios::trunc);
          out << "#!/bin/sh\n" << uv.body(s.change == Change::RewrittenPassing);
          break;
        }
        case Change::NotExecutable:
          ::chmod(uv.path.c_str(), 0644);
          break;
        case Change::Touched: {
          struct stat st {};
          ASSERT_EQ(::stat(uv.path.c_str(), &st), 0);
          // The access time is kept and the modification time moves back one hour, leaving content
          // and size as they were. A time that goes backwards must count as a change too.
          const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 3600, st.st_mtim.tv_nsec}};
          ASSERT_EQ(::utimensat(AT_FDCWD, uv.path.c_str(), times, 0), 0);
          break;
        }
      }
      auto found = runs::default_uv_resolver(*f.app, data);
      EXPECT_EQ(found.has_value(), s.usable) << (found ? found->string() : found.error());
      // error() may only be read when there is no value, so a wrong pass is reported by the check
      // above and not read here.
      if (!s.usable && !found) {
        EXPECT_EQ(found.error(), "Existing uv binary is not usable: " + uv.path.string());
      }
      EXPECT_EQ(uv.probes(), s.probes);
    }
  }
}

// The memory on its own: a probe that fails is asked again every time, one that passes once per file.
TEST(UvProbeMemory, RemembersOnlyAPassAndOnlyForTheFileThatPassed) {
  test::ProcessFixture f;
  const fs::path a = test::write_script(f.home.root() / "a" / "uv", "exit 0\n");
  const fs::path b = test::write_script(f.home.root() / "b" / "uv", "exit 0\n");
  std::vector<fs::path> asked;
  // The returned probe takes ok by value, because it outlives this call's parameter, and shares
  // the one list of asked paths.
  const auto verdict = [&](bool ok) {
    return [&asked, ok](const fs::path& p) {
      asked.push_back(p);
      return ok;
    };
  };
  EXPECT_FALSE(runs::uv_usable_remembered(a, verdict(false)));
  EXPECT_FALSE(runs::uv_usable_remembered(a, verdict(false)));
  EXPECT_TRUE(runs::uv_usable_remembered(a, verdict(true)));
  EXPECT_TRUE(runs::uv_usable_remembered(a, verdict(false))) << "a pass for the unchanged file stands";
  EXPECT_TRUE(runs::uv_usable_remembered(b, verdict(true))) << "another path is its own file";
  // Five calls but four probes: the fourth call was answered from memory, which is also why its
  // failing probe did no harm.
  EXPECT_EQ(asked, (std::vector<fs::path>{a, a, a, b}));
}

}  // namespace
}  // namespace pelmor
