#pragma once
// A fresh HOME / XDG folder per test: nothing a test does touches the real home.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelmor::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path home() const { return m_root / "home"; }
  std::filesystem::path data_home() const { return m_root / "home" / ".local" / "share"; }
  std::filesystem::path app_data() const { return data_home() / "com.pelmorstudio.desktop"; }

 private:
  std::filesystem::path m_root;
  std::string m_old_home, m_old_xdg;
  bool m_had_home = false, m_had_xdg = false;
};

}  // namespace pelmor::test
