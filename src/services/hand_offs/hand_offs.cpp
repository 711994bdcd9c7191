/*
 * Trims a repo id, then cuts it to the part after its last slash, or returns an error.
 */
#include "services/hand_offs/hand_offs.hpp"

#include "base/result.hpp"
#include "base/text.hpp"

namespace pelmor::hand_offs {

Result<std::string> dataset_name_from_repo_id(std::string_view repo_id) {
  std::string t = trim_unicode(repo_id);
  while (!t.empty() && t.back() == '/') t.pop_back();
  const auto slash = t.rfind('/');
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  // Input of slashes alone, such as "//", was stripped to nothing above and is refused here.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string("Recording repo ID does not contain a valid dataset name"));
  }
  return name;
}

}  // namespace pelmor::hand_offs
