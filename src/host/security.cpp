// The self-protection engine: building the rule lists, matching a list
// against a text and the block messages.
//
// Matching a list answers "which is the first rule, in list order, that
// matches anywhere in the text" without trying the rules one after another:
// 1. One RE2::Set pass over the text runs the screening form of every rule of
//    the list (a pattern that every match of the rule also matches, without
//    loops over nearly every character; see security_pattern.cpp). For most
//    rules the screening form is the rule itself, and a hit is final.
// 2. Rules whose screening form is only a necessary condition and that hit
//    before the first final hit are then confirmed one by one in list order,
//    each by its own compiled pattern (or, for a bounded gap, directly).
// Ordinary text takes one pass. Text that opens many loops costs a few more
// passes instead of a combined automaton that would grow with every
// combination of open loops.
//
// Before step 1 the byte forms of the screens (see security_pattern.cpp) run
// over the text as Latin-1, all in one RE2::Set: when none of them matches,
// no rule of the list can, and the answer is final. Their automaton needs no
// Unicode tables, so it is quick to build; the full one above is built only
// when a list first meets a text that the byte forms do match.
//
// Texts of a kilobyte or more first go through the factor screen (see
// security_factors.cpp): one pass finds where the factors of the byte forms
// occur, and the byte forms search only the windows around them. When no
// window matches, the answer is final without the byte forms' pass; when
// one does, the full automaton is next; when the windows cover most of the
// text, the byte forms search it whole as above.
#include "security.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "security_pattern.h"
#include "text.h"

namespace {

// Texts at least this long are screened by their factors first.
constexpr size_t kFactorScreenMinText = 1024;

constexpr RuleList kAllLists[] = {RuleList::Path, RuleList::WriteContent, RuleList::Url,
                                  RuleList::Payload, RuleList::Header};

RE2::Options rule_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(32 << 20);
  return options;
}

[[gnu::cold]] std::string block_message(RuleList list, const Rule& rule, std::string_view text) {
  std::string_view category = category_name(rule.category);
  switch (list) {
    case RuleList::Path:
      return fmt::format("RASP BLOCKED [{}]: '{}' matched rule '{}'", category, text, rule.name);
    case RuleList::Url:
      // A password in the URL is never shown.
      return fmt::format("RASP BLOCKED [{}]: URL '{}' matched rule '{}'", category,
                         mask_url_passwords(text), rule.name);
    case RuleList::Header:
      return fmt::format("RASP BLOCKED [{}]: header matched rule '{}'", category, rule.name);
    case RuleList::Payload:
      return fmt::format("RASP BLOCKED [{}]: payload matched rule '{}'", category, rule.name);
    case RuleList::WriteContent:
      return fmt::format("RASP BLOCKED [{}]: write content matched rule '{}'", category, rule.name);
  }
  return {};
}

[[noreturn, gnu::cold]] void construction_failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string_view category_name(Category category) {
  switch (category) {
#define ORX_CATEGORY_NAME(name) \
  case Category::name:          \
    return #name;
    ORX_SECURITY_CATEGORIES(ORX_CATEGORY_NAME)
#undef ORX_CATEGORY_NAME
  }
  return "Unknown";
}

struct SecurityEngine::Lists {
  struct Matcher {
    bool exact = false;  // a hit of the screening form is a match
    std::optional<GapShape> gap;
  };
  struct List {
    std::once_flag built;
    std::vector<Rule> rules;
    std::vector<Matcher> matchers;  // parallel to rules
    std::unique_ptr<RE2::Set> screen;
    std::once_flag bytes_built;
    std::vector<std::string> byte_forms;  // empty: some rule has none
    std::vector<Factor> factors;          // empty: some byte form has none
    std::once_flag factors_built;
    std::unique_ptr<FactorScreen> factor_screen;
    std::once_flag byte_set_built;
    std::unique_ptr<RE2::Set> byte_screen;  // null: the list has no byte forms
  };
  // Each list is built when it is first used: a program that only reads
  // files never pays for the URL, header and write-content rules. Concurrent
  // first users wait for the one construction; afterwards a list is
  // read-only.
  mutable List lists[std::size(kAllLists)];

  const List& get(RuleList list) const {
    List& l = lists[static_cast<size_t>(list)];
    std::call_once(l.built, [&] { build(list, l); });
    return l;
  }
  // The Latin-1 set of the list's byte forms, built on first use (text that
  // the factor screen passes never needs it); null when some rule has none
  // (its list is then matched without it).
  const RE2::Set* byte_screen(RuleList list) const {
    const List& built = built_bytes(list);
    List& l = lists[static_cast<size_t>(list)];
    std::call_once(l.byte_set_built, [&] { build_byte_set(built, l); });
    return l.byte_screen.get();
  }
  // The factor screen of the byte forms, built when a long text first
  // needs it; null when the list has none.
  const FactorScreen* factor_screen(RuleList list) const {
    const List& built = built_bytes(list);
    List& l = lists[static_cast<size_t>(list)];
    std::call_once(l.factors_built, [&] {
      if (!built.factors.empty()) l.factor_screen = std::make_unique<FactorScreen>(built.factors);
    });
    return l.factor_screen.get();
  }
  const List& built_bytes(RuleList list) const {
    List& l = lists[static_cast<size_t>(list)];
    std::call_once(l.bytes_built, [&] { build_byte_screen(list, l); });
    return l;
  }
  static void build(RuleList list, List& l);
  static void build_byte_screen(RuleList list, List& l);
  static void build_byte_set(const List& built, List& l);
};

SecurityEngine::SecurityEngine() : lists_(std::make_unique<Lists>()) {}
SecurityEngine::SecurityEngine(SecurityEngine&&) noexcept = default;
SecurityEngine& SecurityEngine::operator=(SecurityEngine&&) noexcept = default;
SecurityEngine::~SecurityEngine() = default;

struct RulePattern::State {
  std::string_view name;
  std::string translated;
  std::once_flag once;
  std::unique_ptr<const RE2> re;
};

const RE2& RulePattern::operator*() const {
  State& state = *state_;
  std::call_once(state.once, [&state] {
    if (state.re) return;  // compiled when the rule was made
    auto re = std::make_unique<const RE2>(state.translated, rule_options());
    // The table's patterns all compile (the list automaton already parsed
    // them); a failure here is the construction failure, found late.
    if (!re->ok()) {
      construction_failed(fmt::format("RASP: bad regex in rule '{}': {}", state.name, re->error()));
    }
    state.re = std::move(re);
  });
  return *state.re;
}

namespace {

Result<PatternTranslation> translate_rule(std::string_view name, std::string_view pattern) {
  auto translated = translate_pattern(pattern);
  if (!translated.ok()) {
    return fail(fmt::format("RASP: bad regex in rule '{}': {}", name, translated.error()));
  }
  return translated;
}

}  // namespace

Result<Rule> SecurityEngine::r(std::string_view name, std::string_view pattern, Category category) {
  ORX_TRY_LET(translated, translate_rule(name, pattern));
  auto state = std::make_shared<RulePattern::State>();
  state->name = name;
  state->re = std::make_unique<const RE2>(translated.full, rule_options());
  if (!state->re->ok()) {
    return fail(fmt::format("RASP: bad regex in rule '{}': {}", name, state->re->error()));
  }
  return Rule{name, RulePattern(std::move(state)), category};
}

void SecurityEngine::Lists::build(RuleList list, List& l) {
  l.screen = std::make_unique<RE2::Set>(rule_options(), RE2::UNANCHORED);
  for (const RuleSpec& spec : rule_table(list)) {
    auto translated = translate_rule(spec.name, spec.pattern);
    if (!translated.ok()) construction_failed(translated.error());
    PatternTranslation& translation = *translated;
    std::string error;
    if (l.screen->Add(translation.screen, &error) < 0) {
      construction_failed(fmt::format("RASP: bad regex in rule '{}': {}", spec.name, error));
    }
    l.matchers.push_back({translation.exact, translation.gap});
    auto state = std::make_shared<RulePattern::State>();
    state->name = spec.name;
    state->translated = std::move(translation.full);
    l.rules.push_back(Rule{spec.name, RulePattern(std::move(state)), spec.category});
  }
  if (!l.screen->Compile()) {
    construction_failed(
        fmt::format("RASP: bad regex in rule '{}': out of memory", l.rules.back().name));
  }
}

void SecurityEngine::Lists::build_byte_screen(RuleList list, List& l) {
  std::vector<std::string> forms;
  std::vector<Factor> factors;
  bool all_have_factors = true;
  for (const RuleSpec& spec : rule_table(list)) {
    // A pattern that does not translate is reported by the full build.
    auto translated = translate_pattern(spec.pattern);
    if (!translated.ok() || translated->byte_screen.empty()) return;
    forms.push_back(std::move(translated->byte_screen));
    if (translated->factors.empty()) all_have_factors = false;
    for (Factor& f : translated->factors) factors.push_back(std::move(f));
  }
  l.byte_forms = std::move(forms);
  if (all_have_factors) l.factors = std::move(factors);
}

void SecurityEngine::Lists::build_byte_set(const List& built, List& l) {
  if (built.byte_forms.empty()) return;
  RE2::Options options = rule_options();
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (const std::string& form : built.byte_forms) {
    if (set->Add(form, nullptr) < 0) return;
  }
  if (!set->Compile()) return;
  l.byte_screen = std::move(set);
}

SecurityEngine SecurityEngine::create() {
  return SecurityEngine();
}

const SecurityEngine& SecurityEngine::global() {
  // Built once, never destroyed: checks may still run on other threads while
  // the process exits.
  static const SecurityEngine* const ENGINE = new SecurityEngine(create());
  return *ENGINE;
}

const std::vector<Rule>& SecurityEngine::rules(RuleList list) const {
  return lists_->get(list).rules;
}

std::optional<size_t> SecurityEngine::first_match_one_by_one(RuleList list,
                                                             std::string_view text) const {
  return first_match_one_by_one(list, text, 0);
}

std::optional<size_t> SecurityEngine::first_match_one_by_one(RuleList list, std::string_view text,
                                                             uint64_t waived) const {
  std::string repaired;
  if (!is_valid_utf8(text)) text = repaired = lossy_utf8(text);
  const std::vector<Rule>& rules = lists_->get(list).rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    if ((waived >> i & 1) != 0) continue;
    if (RE2::PartialMatch(text, *rules[i].pattern)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> SecurityEngine::first_match(RuleList list, std::string_view text) const {
  // Ill-formed UTF-8 would match neither "." nor negated classes; it is
  // checked with each such sequence read as U+FFFD.
  if (!is_valid_utf8(text)) return first_match_in_utf8(list, lossy_utf8(text));
  return first_match_in_utf8(list, text);
}

SecurityEngine::FactorVerdict SecurityEngine::factor_screen_verdict(RuleList list,
                                                                    std::string_view text) const {
  const FactorScreen* factors = lists_->factor_screen(list);
  if (factors == nullptr) return FactorVerdict::Unknown;
  bool window_matched = false;
  bool stopped = factors->scan(text, [&](size_t begin, size_t end) {
    const RE2::Set* bytes = lists_->byte_screen(list);
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (bytes == nullptr || bytes->Match(text.substr(begin, end - begin), nullptr, &info) ||
        info.kind != RE2::Set::kNoError) {
      window_matched = true;
    }
    return window_matched;
  });
  if (!stopped) return FactorVerdict::NoMatch;
  return window_matched ? FactorVerdict::WindowMatched : FactorVerdict::Unknown;
}

bool SecurityEngine::factor_screen_passes(RuleList list, std::string_view text) const {
  return factor_screen_verdict(list, text) == FactorVerdict::NoMatch;
}

bool SecurityEngine::byte_screen_passes(RuleList list, std::string_view text) const {
  const RE2::Set* bytes = lists_->byte_screen(list);
  if (bytes == nullptr) return false;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  return !bytes->Match(text, nullptr, &info) && info.kind == RE2::Set::kNoError;
}

std::optional<size_t> SecurityEngine::first_match_in_utf8(RuleList list, std::string_view text,
                                                          uint64_t waived) const {
  // Short texts go straight to the byte forms; long ones through the
  // factor screen first, which looks at the windows around the factors
  // only (when one of them matches, the whole text would too, nearly
  // always: the full automaton is next).
  FactorVerdict verdict = text.size() >= kFactorScreenMinText ? factor_screen_verdict(list, text)
                                                              : FactorVerdict::Unknown;
  if (verdict == FactorVerdict::NoMatch) return std::nullopt;
  if (verdict == FactorVerdict::Unknown && byte_screen_passes(list, text)) return std::nullopt;
  const Lists::List& l = lists_->get(list);

  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (!l.screen->Match(text, &hits, &info)) {
    if (info.kind == RE2::Set::kNoError) return std::nullopt;
    // The automaton ran out of memory: fall back to the plain walk.
    return first_match_one_by_one(list, text, waived);
  }
  std::sort(hits.begin(), hits.end());
  for (int id : hits) {
    auto i = static_cast<size_t>(id);
    if ((waived >> i & 1) != 0) continue;
    const Lists::Matcher& m = l.matchers[i];
    if (m.exact) return i;
    bool matched = m.gap ? gap_match(*m.gap, text) : RE2::PartialMatch(text, *l.rules[i].pattern);
    if (matched) return i;
  }
  return std::nullopt;
}

namespace {

// The installed waivers, one word per list: written before a program runs
// (or between the inputs of a session), read by every check.
std::atomic<uint64_t> g_waived[kRuleListCount];

}  // namespace

void install_rule_waivers(const RuleWaivers& waivers) {
  for (size_t i = 0; i < kRuleListCount; ++i) {
    g_waived[i].store(waivers.lists[i], std::memory_order_relaxed);
  }
}

RuleWaivers installed_rule_waivers() {
  RuleWaivers waivers;
  for (size_t i = 0; i < kRuleListCount; ++i) {
    waivers.lists[i] = g_waived[i].load(std::memory_order_relaxed);
  }
  return waivers;
}

std::optional<std::string> SecurityEngine::check_list(RuleList list, std::string_view text,
                                                      bool known_utf8) const {
  uint64_t waived = g_waived[static_cast<size_t>(list)].load(std::memory_order_relaxed);
  std::optional<size_t> index;
  if (known_utf8 || is_valid_utf8(text)) {
    index = first_match_in_utf8(list, text, waived);
  } else {
    // Ill-formed UTF-8 is checked with each such sequence read as U+FFFD.
    index = first_match_in_utf8(list, lossy_utf8(text), waived);
  }
  if (!index) return std::nullopt;
  return block_message(list, lists_->get(list).rules[*index], text);
}

std::optional<std::string> SecurityEngine::check_path(std::string_view text) const {
  return check_list(RuleList::Path, text);
}
std::optional<std::string> SecurityEngine::check_url(std::string_view text) const {
  return check_list(RuleList::Url, text);
}
std::optional<std::string> SecurityEngine::check_headers(std::string_view text) const {
  return check_list(RuleList::Header, text);
}
std::optional<std::string> SecurityEngine::check_payload(std::string_view text) const {
  return check_list(RuleList::Payload, text);
}
std::optional<std::string> SecurityEngine::check_write_content(std::string_view text) const {
  return check_list(RuleList::WriteContent, text);
}

std::optional<std::string> SecurityEngine::check(RuleList list, std::string_view text,
                                                 bool normalise) const {
  if (!normalise) return check_list(list, text);
  return check_list(list, normalize(text), true);  // normalize gives well-formed UTF-8
}

std::optional<std::string> SecurityEngine::check_normalised_utf8(RuleList list,
                                                                 std::string_view text) const {
  return check_list(list, normalize_utf8(text), true);
}

std::optional<std::string> SecurityEngine::check_canonical(RuleList list,
                                                           std::string_view canonical) const {
  return check_list(list, canonical, true);  // normalize gives well-formed UTF-8
}
