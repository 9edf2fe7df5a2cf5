#include "patterns.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace {

// Patterns compiled on this thread, by their text. Emptied whole when full:
// a program that cycles through more patterns than this compiles them again.
constexpr size_t kCachedPatterns = 64;

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);  // the failure is the program's to report
  return options;
}

Result<std::shared_ptr<const RE2>> compiled(std::string_view pattern) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  std::string key(pattern);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                        pattern_options());
  if (!re->ok()) return fail("bad pattern: " + re->error());
  if (cache.size() >= kCachedPatterns) cache.clear();
  cache.emplace(std::move(key), re);
  return re;
}

// Bytes of the UTF-8 character that starts at `pos` (at least 1).
size_t char_bytes(std::string_view text, size_t pos) {
  size_t end = pos + 1;
  while (end < text.size() && end - pos < 4 &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    ++end;
  }
  return end - pos;
}

// One match's byte range and groups (views into the text).
struct Found {
  size_t start = 0;
  size_t end = 0;
  std::vector<re2::StringPiece> groups;  // [0] the whole match
};

// Calls deliver(found) for each successive match of `re` in `text`, until it
// returns false.
template <class Deliver>
void each_match(const RE2& re, std::string_view text, Deliver deliver) {
  // A view with a real address, so that positions can be taken from the
  // groups' pointers even in an empty text.
  static constexpr char kEmpty[] = "";
  re2::StringPiece whole(text.empty() ? kEmpty : text.data(), text.size());
  Found found;
  found.groups.resize(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  int slots = static_cast<int>(found.groups.size());
  size_t pos = 0;
  size_t previous_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, found.groups.data(), slots)) break;
    found.start = static_cast<size_t>(found.groups[0].data() - whole.data());
    found.end = found.start + found.groups[0].size();
    bool accept = true;
    if (found.end == pos) {
      // An empty match: none right after the previous match, and the next
      // search starts one character on.
      if (found.start == previous_end) accept = false;
      pos += pos < text.size() ? char_bytes(text, pos) : 1;
    } else {
      pos = found.end;
    }
    previous_end = found.end;
    if (accept && !deliver(static_cast<const Found&>(found))) break;
  }
}

RegexGroups groups_of(const Found& found) {
  RegexGroups groups;
  groups.reserve(found.groups.size());
  for (const re2::StringPiece& group : found.groups) {
    if (group.data() == nullptr) {
      groups.emplace_back();
    } else {
      groups.emplace_back(std::string_view(group.data(), group.size()));
    }
  }
  return groups;
}

}  // namespace

Result<size_t> regex_group_count(std::string_view pattern) {
  ORX_TRY_LET(re, compiled(pattern));
  return static_cast<size_t>(re->NumberOfCapturingGroups());
}

Result<std::optional<RegexGroups>> regex_first(std::string_view pattern, std::string_view text) {
  ORX_TRY_LET(re, compiled(pattern));
  std::optional<RegexGroups> first;
  each_match(*re, text, [&](const Found& found) {
    first = groups_of(found);
    return false;
  });
  return first;
}

Result<std::vector<RegexGroups>> regex_all(std::string_view pattern, std::string_view text) {
  ORX_TRY_LET(re, compiled(pattern));
  std::vector<RegexGroups> all;
  each_match(*re, text, [&](const Found& found) {
    all.push_back(groups_of(found));
    return true;
  });
  return all;
}

Result<std::string> regex_replace(std::string_view pattern, std::string_view text,
                                  std::string_view rewrite) {
  ORX_TRY_LET(re, compiled(pattern));
  re2::StringPiece schema(rewrite.data(), rewrite.size());
  std::string error;
  if (!re->CheckRewriteString(schema, &error)) return fail("bad replacement: " + error);
  std::string out;
  size_t copied = 0;
  bool rewritten = true;
  each_match(*re, text, [&](const Found& found) {
    out.append(text.substr(copied, found.start - copied));
    rewritten = rewritten && re->Rewrite(&out, schema, found.groups.data(),
                                         static_cast<int>(found.groups.size()));
    copied = found.end;
    return true;
  });
  // The rewrite was checked against the pattern above.
  if (!rewritten) return fail("bad replacement: invalid rewrite pattern");
  out.append(text.substr(copied));
  return out;
}

Result<std::vector<std::string_view>> regex_split(std::string_view pattern, std::string_view text) {
  ORX_TRY_LET(re, compiled(pattern));
  std::vector<std::string_view> pieces;
  if (text.empty()) {
    if (!pattern.empty()) pieces.emplace_back();
    return pieces;
  }
  size_t begin = 0;
  size_t end = 0;
  each_match(*re, text, [&](const Found& found) {
    end = found.start;
    if (found.end != 0) pieces.push_back(text.substr(begin, end - begin));
    begin = found.end;
    return true;
  });
  if (end != text.size()) pieces.push_back(text.substr(begin));
  return pieces;
}
