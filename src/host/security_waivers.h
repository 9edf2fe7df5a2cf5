// Rule waivers: rules of the self-protection engine that a program has
// declared it does without (`permit rasp.waive(...)`), as plain data the
// front end fills, the program blob carries and the engine honours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The five rule lists, in the order the engine builds them.
enum class RuleList : uint8_t { Path, WriteContent, Url, Payload, Header };
inline constexpr size_t kRuleListCount = 5;

// Rules a program waives: bit i of a list's word stands for the list's rule
// i (no list has more than 64).
struct RuleWaivers {
  std::array<uint64_t, kRuleListCount> lists{};

  bool empty() const {
    for (uint64_t bits : lists)
      if (bits != 0) return false;
    return true;
  }
  bool waives(RuleList list, size_t index) const {
    return (lists[static_cast<size_t>(list)] >> index & 1) != 0;
  }
  void waive(RuleList list, size_t index) {
    lists[static_cast<size_t>(list)] |= uint64_t{1} << index;
  }
  friend bool operator==(const RuleWaivers&, const RuleWaivers&) = default;
};

// The waivers every check of the process honours: those of the one program
// it runs, installed before that program starts (and again by an interactive
// session whenever an input adds some), then read on every thread. A check
// skips waived rules: it reports the first rule in list order that matches
// and is not waived. Nothing is waived until a program installs waivers.
void install_rule_waivers(const RuleWaivers& waivers);
RuleWaivers installed_rule_waivers();
