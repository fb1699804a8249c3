// Splitting front matter from the body, and the repair of repeated top-level keys. The split uses
// exact line tests rather than a YAML parse, so a note whose YAML is broken still has a body; the
// repair keeps only the last entry of each repeated key, since the YAML reader rightly refuses
// duplicates and a note should not lose all its front matter over one repeated key.
#include "markdown/parse/front_matter.h"

#include <unordered_map>
#include <vector>

#include "markdown/parse/slug.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

namespace velkor::markdown::parse {
namespace {

using platform::text::is_white_space;
using platform::text::trim_white_space;
using platform::text::trim_white_space_end;

// The line of `text` that starts at `pos`, with its "\n" when it has one.
std::string_view line_at(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  return text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
}

bool starts_with_white_space(std::string_view line) {
  if (line.empty()) return true;
  const auto ch = platform::text::decode_utf8(line);
  return ch.valid && is_white_space(ch.code_point);
}

// The key of an entry line ("key:" at the end of the line or followed by white space), or none
// for a continuation line.
std::optional<std::string_view> entry_key(std::string_view line) {
  if (starts_with_white_space(line) || line[0] == '#' || line[0] == '-') return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(colon + 1);
  if (!rest.empty() && !starts_with_white_space(rest)) return std::nullopt;
  const std::string_view key = trim_white_space(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
  size_t open_len = 0;
  if (text.starts_with("---\n")) {
    open_len = 4;
  } else if (text.starts_with("---\r\n")) {
    open_len = 5;
  } else {
    return {std::nullopt, text};
  }
  for (size_t pos = open_len; pos < text.size();) {
    const std::string_view line = line_at(text, pos);
    if (trim_white_space_end(line) == "---")
      return {text.substr(open_len, pos - open_len), text.substr(pos + line.size())};
    pos += line.size();
  }
  return {std::nullopt, text};
}

std::string dedupe_top_level_keys(std::string_view yaml) {
  struct Entry {
    std::optional<std::string_view> key;
    size_t begin, end;  // byte range in `yaml`
  };
  std::vector<Entry> entries;
  for (size_t pos = 0; pos < yaml.size();) {
    const std::string_view line = line_at(yaml, pos);
    const auto key = entry_key(line);
    if (key || entries.empty()) {
      entries.push_back({key, pos, pos + line.size()});
    } else {
      entries.back().end = pos + line.size();
    }
    pos += line.size();
  }
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key) last[*entries[i].key] = i;
  std::string out;
  out.reserve(yaml.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].key || last[*entries[i].key] == i) out.append(yaml.substr(entries[i].begin, entries[i].end - entries[i].begin));
  return out;
}

}  // namespace velkor::markdown::parse
