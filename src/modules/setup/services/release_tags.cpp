/*
 * Turns release-tag listings, in JSON or plain lines, into `TagEntry` values and picks the newest
 * release among them. Listing JSON passes through `listing_elements` to one of the two collectors,
 * which drop elements that do not parse and keep the order of the rest. `newest_prefixed_tag` then
 * ranks entries by version number. The functions share no state, so they can be called in any
 * order.
 */
#include "modules/setup/services/release_tags.hpp"

#include "base/text.hpp"
#include "base/version.hpp"

namespace pelmor::setup {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes three shapes: a bare string, an object with a string "name" (its commit read from
// "commit"."sha"), or an object with a string "tag", which never yields a commit. "tag" is
// consulted only when "name" is absent or not a string.
std::optional<TagEntry> read_entry(const Json& e, bool normalise) {
  std::optional<std::string> name;
  std::optional<std::string> commit;
  if (e.is_string()) {
    name = e.get<std::string>();
  } else if (e.is_object()) {
    auto n = e.find("name");
    if (n != e.end() && n->is_string()) {
      name = n->get<std::string>();
      auto c = e.find("commit");
      if (c != e.end() && c->is_object()) {
        auto sha = c->find("sha");
        if (sha != c->end() && sha->is_string()) commit = sha->get<std::string>();
      }
    } else {
      auto t = e.find("tag");
      if (t == e.end() || !t->is_string()) return std::nullopt;
      name = t->get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  TagEntry out{trim_unicode(*name), std::nullopt};
  if (out.name.empty()) return std::nullopt;
  if (commit) {
    if (normalise) {
      // A commit that does not qualify is dropped here, but the entry survives with its name.
      out.commit = normalize_commit_sha(*commit);
    } else {
      std::string t = trim_unicode(*commit);
      if (!t.empty()) out.commit = std::move(t);
    }
  }
  return out;
}

}  // namespace

std::optional<VersionTriple> parse_prefixed_version(std::string_view name, std::string_view prefix) {
  const auto v = parse_version(name, release_tag_form(prefix));
  if (!v) return std::nullopt;
  return VersionTriple{v->numbers[0], v->numbers[1], v->numbers[2]};
}

std::optional<VersionTriple> parse_semver(std::string_view tag) {
  return parse_prefixed_version(tag, RELEASE_TAG_PREFIX);
}

std::optional<TagEntry> newest_prefixed_tag(std::vector<TagEntry> entries, std::string_view prefix) {
  std::optional<TagEntry> best;
  VersionTriple best_v{};
  for (auto& e : entries) {
    std::string name = trim_unicode(e.name);
    if (name.empty() || !name.starts_with(prefix)) continue;
    auto v = parse_prefixed_version(name, prefix);
    if (!v) continue;
    // Versions compare number by number, so 0.10.0 beats 0.9.3, which a text comparison would
    // reverse. The strict comparison keeps the first of two equal versions.
    if (!best || *v > best_v) {
      best = TagEntry{std::move(name), std::move(e.commit)};
      best_v = *v;
    }
  }
  return best;
}

std::optional<std::string> normalize_commit_sha(std::string_view text) {
  std::string t = trim_unicode(text);
  // Measured after trimming: 7 to 40 hex digits, so an abbreviated commit passes too. "ABCDEF1"
  // becomes "abcdef1".
  if (t.size() < 7 || t.size() > 40) return std::nullopt;
  for (char c : t)
    if (!is_hex(c)) return std::nullopt;
  return ascii_lower(t);
}

// Nothing is trimmed here: a space or a leading dash makes the text fail.
bool is_hex_commit_argument(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

std::optional<std::string> release_tag_from_zip_url(std::string_view url) {
  // The query and fragment go first, since a slash inside them would be taken for the last path
  // separator. "dl/lerobot-pelmor_pelmor-1.2.3.zip?x=a/b" gives "pelmor/1.2.3".
  const auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const auto slash = url.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? url : url.substr(slash + 1);
  constexpr std::string_view PREFIX = "lerobot-pelmor_pelmor-";
  constexpr std::string_view SUFFIX = ".zip";
  // The length check keeps the subtraction below from wrapping around.
  if (seg.size() < PREFIX.size() + SUFFIX.size() || !seg.starts_with(PREFIX) || !seg.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  std::string_view version = seg.substr(PREFIX.size(), seg.size() - PREFIX.size() - SUFFIX.size());
  std::string tag = trim_unicode("pelmor/" + std::string(version));
  if (!parse_semver(tag)) return std::nullopt;
  return tag;
}

std::vector<Json> listing_elements(const Json& value) {
  const Json* v = &value;
  // Follows nested "tags" objects by pointer, without copying; {"tags":{"tags":[…]}} takes two
  // steps. An object lacking "tags" ends in an empty list.
  while (v->is_object()) {
    auto it = v->find("tags");
    if (it == v->end()) return {};
    v = &*it;
  }
  if (!v->is_array()) return {};
  return std::vector<Json>(v->begin(), v->end());
}

std::optional<TagEntry> parse_runtime_tag_entry(const Json& element) { return read_entry(element, true); }
std::optional<TagEntry> parse_tag_entry(const Json& element) { return read_entry(element, false); }

std::vector<TagEntry> collect_json_records(const std::vector<Json>& elements) {
  std::vector<TagEntry> out;
  for (const auto& e : elements)
    if (auto t = parse_runtime_tag_entry(e)) out.push_back(std::move(*t));
  return out;
}

// Differs from `collect_json_records` in the commit alone: any non-empty trimmed text is kept, hex
// or not.
std::vector<TagEntry> collect_tag_entries(const std::vector<Json>& elements) {
  std::vector<TagEntry> out;
  for (const auto& e : elements)
    if (auto t = parse_tag_entry(e)) out.push_back(std::move(*t));
  return out;
}

std::vector<std::string> collect_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `start` may equal the size after a final newline; that last pass yields an empty line, which
  // is dropped.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string line =
        trim_unicode(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<TagEntry> collect_nonempty_lines(std::string_view text) {
  std::vector<TagEntry> out;
  for (auto& l : collect_trimmed_lines(text)) out.push_back(TagEntry{std::move(l), std::nullopt});
  return out;
}

}  // namespace pelmor::setup
