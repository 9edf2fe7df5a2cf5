// Speed of the self-protection checks: ordinary prose through every list,
// and adversarial texts built to stress each rule with ".*", ".+",
// ".{1,200}" or "\w+", at 1 MB and 8 MB. Linear matching shows as an 8 MB
// time close to eight times the 1 MB time.
//
// Times are the CPU time of the measuring thread (best of several runs), so
// that other work on a shared machine does not distort them.
//
// Usage: security_bench [--quick]   (--quick: one repetition, 1 MB only)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "prose.h"
#include "security.h"
#include "text.h"

namespace {

using bench::ascii_prose;
using bench::best_time;
using bench::prose;
using bench::rich_prose;
using bench::thread_seconds;

constexpr size_t kMB = 1 << 20;

std::string repeat_to(std::string_view unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// "a=" at random distances with "&" never followed by a word and "=": the
// set of open ".{1,200}" counters changes unpredictably, so the automaton
// keeps meeting new states.
std::string hpp_random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    uint32_t r = rng() % 8;
    if (r == 0) {
      out += "a=";
    } else if (r == 1) {
      out += "&!";
    } else {
      out += static_cast<char>('b' + rng() % 20);
      out += ' ';
    }
  }
  out.resize(size);
  return out;
}

// Many constructs that open a long-lived loop (template and comment
// openers, quotes, tags), in random combinations line after line.
std::string loop_openers(size_t size, uint32_t seed) {
  static const char* const kOpeners[] = {"{{",
                                         "${",
                                         "<% ",
                                         "<%= ",
                                         "case when ",
                                         "transfer-encoding: chunked ",
                                         "content-length ",
                                         "s /* ",
                                         "`",
                                         "<svg ",
                                         "<img ",
                                         "<!doctype ",
                                         "{a} ",
                                         "\\n ",
                                         "x=",
                                         "< ",
                                         "'",
                                         "or ",
                                         "union ",
                                         "char(1,",
                                         "[",
                                         "<s c"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      out += kOpeners[rng() % std::size(kOpeners)];
      out += static_cast<char>('b' + rng() % 3);
    }
    out += '\n';
  }
  out.resize(size);
  return out;
}

// Minified script: assignments, calls and "&&" on one long line.
std::string script(size_t size, uint32_t seed) {
  static const char* const kIds[] = {"a",   "b", "c", "foo",  "bar",  "x1",
                                     "len", "i", "n", "self", "data", "value"};
  std::mt19937 rng(seed);
  auto id = [&] { return kIds[rng() % std::size(kIds)]; };
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    switch (rng() % 6) {
      case 0:
        out += std::string("var ") + id() + "=" + id() + ";";
        break;
      case 1:
        out += std::string("if(") + id() + ">" + id() + "){";
        break;
      case 2:
        out += std::string(id()) + "=" + id() + "+1;";
        break;
      case 3:
        out += "}";
        break;
      case 4:
        out += std::string("function ") + id() + "(a,b){return a+b}";
        break;
      default:
        out += std::string(id()) + "&&" + id() + "();";
        break;
    }
  }
  out.resize(size);
  return out;
}

// Lines that start with "&b=" followed by many "a=": every "&b=" could end
// a match but has no "a=" before it on its line, so the bounded-gap rule is
// confirmed over the whole text and never matches.
std::string gap_lines(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 512);
  while (out.size() < size) {
    out += "&b=";
    int n = static_cast<int>(rng() % 100);
    for (int i = 0; i < n; ++i) out += (rng() % 3 == 0) ? "a=" : "x ";
    out += '\n';
  }
  out.resize(size);
  return out;
}

struct Adversary {
  const char* stresses;  // the rule (and construct) the text aims at
  RuleList list;
  std::string unit;  // repeated to the size
  std::string (*generate)(size_t size, uint32_t seed) = nullptr;
};

const Adversary kAdversaries[] = {
    {"sqli_inline_comment .*", RuleList::Payload, "s /* x */ e x "},
    {"sqli_conditional .+", RuleList::Payload, "case when x "},
    {"xss_angular_expr/ssti_jinja .*", RuleList::Payload, "{{ a } "},
    {"ssti_mako .* (${)", RuleList::Payload, "${ x "},
    {"ssti_mako .* (<%)", RuleList::Payload, "<% x "},
    {"ssti_erb .*", RuleList::Payload, "<%= x "},
    {"cmdi_brace .* and \\b", RuleList::Payload, "{a,b} push "},
    {"http_smuggle .*", RuleList::Payload, "transfer-encoding: chunked x "},
    {"http_smuggle .* (reverse)", RuleList::Payload, "content-length x "},
    {"hpp_pollution .{1,200} periodic", RuleList::Payload, "a=bb&! "},
    {"hpp_pollution .{1,200} random", RuleList::Payload, "", hpp_random},
    {"hpp_pollution .{1,200} script", RuleList::Payload, "", script},
    {"hpp_pollution .{1,200} confirmed", RuleList::Payload, "", gap_lines},
    {"many loops open at once", RuleList::Payload, "", loop_openers},
    {"hpp_pollution \\w+", RuleList::Payload, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "},
    {"sqli_comment_space .*", RuleList::Payload, "select/* x */ "},
    {"xss_polyglot [^\\w]*", RuleList::Payload, "< s c r i p "},
    {"cmdi_reverse_shell \\w*", RuleList::Payload, "nc -eeeeeeeeeeeeeeex "},
    {"xxe_parameter \\w+", RuleList::Payload, "<!entity % aaaaaaaaaaaa "},
    {"log_injection .*", RuleList::Header, "\\n infox "},
    {"python_shell \\w+", RuleList::WriteContent, "subprocess.aaaaaaaaaaaaaaaa "},
    {"sql_in_file \\w+", RuleList::WriteContent, "update aaaaaaaaaaaaaaaa x "},
    {"env_files \\w+", RuleList::Path, ".env.aaaaaaaaaaaaaaaaaaaaa/"},
};

const char* list_name(RuleList list) {
  switch (list) {
    case RuleList::Path:
      return "path";
    case RuleList::WriteContent:
      return "write";
    case RuleList::Url:
      return "url";
    case RuleList::Payload:
      return "payload";
    case RuleList::Header:
      return "header";
  }
  return "?";
}

std::string describe(const SecurityEngine& engine, RuleList list, std::optional<size_t> hit) {
  if (!hit) return "no match";
  return std::string("first: ") + std::string(engine.rules(list)[*hit].name);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  int reps = quick ? 1 : 5;

  double build_start = thread_seconds();
  const SecurityEngine& engine = SecurityEngine::global();
  // The lists are compiled on first use: build all five here.
  for (RuleList list :
       {RuleList::Path, RuleList::WriteContent, RuleList::Url, RuleList::Payload, RuleList::Header})
    engine.rules(list);
  double build = thread_seconds() - build_start;
  std::printf("engine built in %.1f ms (all five lists)\n\n", build * 1e3);

  std::printf("ordinary prose (no match)\n");
  for (size_t size : {kMB, 8 * kMB}) {
    if (quick && size > kMB) break;
    std::string text = prose(size, 7);
    std::optional<size_t> hit;
    engine.first_match(RuleList::Payload, text);  // warm the state cache
    double t = best_time(reps, [&] { hit = engine.first_match(RuleList::Payload, text); });
    std::printf("  check_payload  %2zu MB  %8.1f MB/s  (%s)\n", size / kMB, size / kMB / t,
                describe(engine, RuleList::Payload, hit).c_str());
    for (RuleList list :
         {RuleList::Path, RuleList::WriteContent, RuleList::Url, RuleList::Header}) {
      engine.first_match(list, text);
      double tl = best_time(reps, [&] { hit = engine.first_match(list, text); });
      std::printf("  %-8s list  %2zu MB  %8.1f MB/s  (%s)\n", list_name(list), size / kMB,
                  size / kMB / tl, describe(engine, list, hit).c_str());
    }
    double tn = best_time(quick ? 1 : 3, [&] { normalize(text); });
    std::printf("  normalize      %2zu MB  %8.1f MB/s\n", size / kMB, size / kMB / tn);
    double tc = best_time(1, [&] { normalize_char_by_char(text); });
    std::printf("  normalize, one character at a time (reference)  %2zu MB  %8.1f MB/s\n",
                size / kMB, size / kMB / tc);
    std::string ascii = ascii_prose(size, 7);
    double ta = best_time(quick ? 1 : 3, [&] { normalize(ascii); });
    std::printf("  normalize, ASCII prose  %2zu MB  %8.1f MB/s\n", size / kMB, size / kMB / ta);
    // What LaunchControl.ReadFile does with the contents it read: check
    // they are UTF-8, normalise, run the payload rules.
    double tr = best_time(reps, [&] {
      if (is_valid_utf8(text)) hit = engine.first_match(RuleList::Payload, normalize(text));
    });
    std::printf("  ReadFile checks (UTF-8, normalize, payload)  %2zu MB  %8.1f MB/s  (%s)\n",
                size / kMB, size / kMB / tr, describe(engine, RuleList::Payload, hit).c_str());
    // Normalised text as ReadFile checks it, the plain prose and prose
    // with the punctuation of real text.
    std::string plain = normalize(text);
    std::string rich = normalize(rich_prose(size, 7));
    for (const auto& [name, form] : {std::pair{"prose", &plain}, std::pair{"rich prose", &rich}}) {
      engine.first_match(RuleList::Payload, *form);
      double tp = best_time(reps, [&] { hit = engine.first_match(RuleList::Payload, *form); });
      std::printf("  payload rules, normalised %-10s  %2zu MB  %8.1f MB/s  (%s)\n", name,
                  size / kMB, size / kMB / tp, describe(engine, RuleList::Payload, hit).c_str());
    }
  }
  {
    std::string text = prose(kMB, 7);
    std::optional<size_t> hit;
    double t = best_time(1, [&] { hit = engine.first_match_one_by_one(RuleList::Payload, text); });
    std::printf("  one rule after another (reference walk), 1 MB: %.1f MB/s (%s)\n", 1.0 / t,
                describe(engine, RuleList::Payload, hit).c_str());
  }

  std::printf("\nadversarial texts: MB/s at 1 MB and 8 MB, time ratio 8 MB / 1 MB\n");
  for (const Adversary& a : kAdversaries) {
    double times[2] = {0, 0};
    std::optional<size_t> hit;
    int k = 0;
    for (size_t size : {kMB, 8 * kMB}) {
      if (quick && size > kMB) break;
      std::string text = a.generate ? a.generate(size, 11) : repeat_to(a.unit, size);
      engine.first_match(a.list, text.substr(0, 64 * 1024));
      times[k++] = best_time(size > kMB ? std::max(1, reps / 2) : reps,
                             [&] { hit = engine.first_match(a.list, text); });
    }
    if (quick) {
      std::printf("  %-34s %-7s %8.1f MB/s  (%s)\n", a.stresses, list_name(a.list), 1.0 / times[0],
                  describe(engine, a.list, hit).c_str());
    } else {
      std::printf("  %-34s %-7s %8.1f  %8.1f MB/s  ratio %4.1f  (%s)\n", a.stresses,
                  list_name(a.list), 1.0 / times[0], 8.0 / times[1], times[1] / times[0],
                  describe(engine, a.list, hit).c_str());
    }
  }
  return 0;
}
