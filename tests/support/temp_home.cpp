/*
 * Points HOME and XDG_DATA_HOME of the test process itself at a new temporary folder, and on
 * destruction puts both back before it removes the folder.
 */
#include "support/temp_home.hpp"

#include <unistd.h>

#include <stdexcept>

namespace pelmor::test {

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelmor-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_root = tmpl;
  std::filesystem::create_directories(home());
  // Read before the setenv calls below. The flag tells an unset variable from an empty one.
  if (const char* h = std::getenv("HOME")) {
    m_had_home = true;
    m_old_home = h;
  }
  if (const char* x = std::getenv("XDG_DATA_HOME")) {
    m_had_xdg = true;
    m_old_xdg = x;
  }
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
}

TempHome::~TempHome() {
  if (m_had_home)
    setenv("HOME", m_old_home.c_str(), 1);
  else
    unsetenv("HOME");
  if (m_had_xdg)
    setenv("XDG_DATA_HOME", m_old_xdg.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_root, ec);
}

}  // namespace pelmor::test
