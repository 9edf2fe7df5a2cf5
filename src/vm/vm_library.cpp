// The computations every script needs that reach nothing outside the
// program: json (parse and stringify), re (RE2 patterns) and the code-point
// calls chr and ord. They need no permit and check nothing, and like every
// host operation they fail with catchable errors that name the operation.
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "host_call.h"
#include "json.h"
#include "patterns.h"
#include "text.h"

namespace {

[[gnu::cold]] Error op_failed(const HostCall& call, std::string_view reason) {
  return fail(fmt::format("{}: {}", call.label(), reason));
}

// Most a built text may grow to (stringify) before the call fails instead of
// exhausting memory.
constexpr size_t kMaxBuiltText = size_t{1} << 30;

// ---------------------------------------------------------------------------
// json.parse

// "line L, column C" of a byte offset; columns count characters from 1.
std::string position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = 1;
  for (size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return fmt::format("line {}, column {}", line, column);
}

// Keeps the program's value of `value` (arrays and objects built from their
// kept elements, so every part is rooted while the next is made).
void keep_json(HostCall& call, const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      call.keep(Value::vacuum());
      return;
    case JsonValue::Kind::Bool:
      call.keep(Value::boolean(value.boolean));
      return;
    case JsonValue::Kind::Number:
      call.keep(Value::number(value.number));
      return;
    case JsonValue::Kind::String:
      call.keep(Value::string(value.string));
      return;
    case JsonValue::Kind::Array:
      for (const JsonValue& item : value.array) keep_json(call, item);
      call.keep_list(value.array.size());
      return;
    case JsonValue::Kind::Object: {
      std::vector<std::string_view> keys;
      keys.reserve(value.members.size());
      for (const JsonMember& member : value.members) {
        keys.push_back(member.key);
        keep_json(call, member.value);
      }
      call.keep_dict(keys);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// json.stringify

class JsonWriter {
 public:
  explicit JsonWriter(HostCall& call) : call_(call) {}

  Status write(const Value& v) {
    switch (v.kind()) {
      case ValueKind::Vacuum:
        out_ += "null";
        break;
      case ValueKind::Boolean:
        out_ += v.as_boolean() ? "true" : "false";
        break;
      case ValueKind::Float:
        if (!std::isfinite(v.as_number())) {
          return op_failed(call_, fmt::format("{} has no JSON form", float_display(v.as_number())));
        }
        append_json_number(out_, v.as_number());
        break;
      case ValueKind::String:
        append_json_string(out_, v.as_string());
        break;
      case ValueKind::Object:
        ORX_TRY(write_object(v));
        break;
    }
    if (out_.size() > kMaxBuiltText) return op_failed(call_, "result too large");
    return ok_status();
  }

  std::string take() { return std::move(out_); }

 private:
  Status write_object(const Value& v) {
    const GcObject* object = call_.object(v);
    if (!object) return op_failed(call_, fmt::format("bad heap idx {}", v.as_object()));
    // A container met again inside itself would be written without end.
    if (std::find(path_.begin(), path_.end(), object) != path_.end()) {
      return op_failed(call_, "the value contains itself");
    }
    if (path_.size() == kJsonMaxDepth) {
      return op_failed(call_, fmt::format("nesting deeper than {} levels", kJsonMaxDepth));
    }
    path_.push_back(object);
    if (const List* list = std::get_if<List>(object)) {
      out_ += '[';
      for (size_t i = 0; i < list->items.size(); ++i) {
        if (i > 0) out_ += ',';
        ORX_TRY(write(list->items[i]));
      }
      out_ += ']';
    } else if (const Dict* dict = std::get_if<Dict>(object)) {
      // Keys in ascending byte order, as dicts print: the text never depends
      // on the order the entries were made in.
      std::vector<const StrMap::Entry*> entries;
      entries.reserve(dict->entries.size());
      for (const StrMap::Entry& entry : dict->entries) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](const StrMap::Entry* a, const StrMap::Entry* b) { return a->key < b->key; });
      out_ += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out_ += ',';
        append_json_string(out_, entries[i]->key.view());
        out_ += ':';
        ORX_TRY(write(entries[i]->value));
      }
      out_ += '}';
    } else if (const Capsule* capsule = std::get_if<Capsule>(object)) {
      return op_failed(call_,
                       fmt::format("a capsule ({}) has no JSON form", capsule->class_name.view()));
    } else if (std::holds_alternative<Closure>(*object)) {
      return op_failed(call_, "a function has no JSON form");
    } else {
      return op_failed(call_, fmt::format("{} has no JSON form", debug_value(v)));
    }
    path_.pop_back();
    return ok_status();
  }

  HostCall& call_;
  std::string out_;
  std::vector<const GcObject*> path_;  // the containers being written, outermost first
};

// ---------------------------------------------------------------------------
// re

// A match as the program sees it: [whole, group 1, ...], Vacuum for a group
// that took no part.
void keep_groups(HostCall& call, const RegexGroups& groups) {
  for (const std::optional<std::string_view>& group : groups) {
    call.keep(group ? Value::string(*group) : Value::vacuum());
  }
  call.keep_list(groups.size());
}

}  // namespace

namespace host_ops {

// --- json ----------------------------------------------------------------------

Status json_parse(HostCall& call) {
  std::string_view text = call.text(0);
  ORX_TRY(call.screen());
  std::variant<JsonValue, JsonError> parsed = parse_json(text);
  if (const JsonError* error = std::get_if<JsonError>(&parsed)) {
    return op_failed(call,
                     fmt::format("{} at {}", error->message, position_of(text, error->offset)));
  }
  keep_json(call, std::get<JsonValue>(parsed));
  call.set_last_kept();
  return ok_status();
}

Status json_stringify(HostCall& call) {
  const Value& value = call.value(0);
  ORX_TRY(call.screen());
  JsonWriter writer(call);
  ORX_TRY(writer.write(value));
  call.set_text(writer.take());
  return ok_status();
}

// --- re ------------------------------------------------------------------------

// The first match anywhere in the text, or Vacuum.
Status re_match(HostCall& call) {
  std::string_view text = call.text(1);
  std::string_view pattern = call.text(0);
  ORX_TRY(call.screen());
  Result<std::optional<RegexGroups>> found = regex_first(pattern, text);
  if (!found.ok()) return op_failed(call, found.error());
  if (!*found) return ok_status();
  keep_groups(call, **found);
  call.set_last_kept();
  return ok_status();
}

// Every match: its text, or [whole, groups...] when the pattern has groups.
Status re_find_all(HostCall& call) {
  std::string_view text = call.text(1);
  std::string_view pattern = call.text(0);
  ORX_TRY(call.screen());
  Result<std::vector<RegexGroups>> found = regex_all(pattern, text);
  if (!found.ok()) return op_failed(call, found.error());
  for (const RegexGroups& groups : *found) {
    if (groups.size() == 1) {
      call.keep(Value::string(*groups[0]));
    } else {
      keep_groups(call, groups);
    }
  }
  call.keep_list(found->size());
  call.set_last_kept();
  return ok_status();
}

Status re_replace(HostCall& call) {
  std::string_view replacement = call.text(2);
  std::string_view text = call.text(1);
  std::string_view pattern = call.text(0);
  ORX_TRY(call.screen());
  Result<std::string> replaced = regex_replace(pattern, text, replacement);
  if (!replaced.ok()) return op_failed(call, replaced.error());
  call.set_text(*replaced);
  return ok_status();
}

Status re_split(HostCall& call) {
  std::string_view text = call.text(1);
  std::string_view pattern = call.text(0);
  ORX_TRY(call.screen());
  Result<std::vector<std::string_view>> pieces = regex_split(pattern, text);
  if (!pieces.ok()) return op_failed(call, pieces.error());
  std::vector<Value> items;
  items.reserve(pieces->size());
  for (std::string_view piece : *pieces) items.push_back(Value::string(piece));
  call.set_list(items);
  return ok_status();
}

// --- code points -----------------------------------------------------------------

// The one-character string of a code point (a whole number from 0 to
// 0x10FFFF that is no surrogate).
Status sys_chr(HostCall& call) {
  double n = call.number(0);
  ORX_TRY(call.screen());
  if (!(n >= 0 && n <= 0x10FFFF) || n != std::trunc(n) || (n >= 0xD800 && n <= 0xDFFF)) {
    return op_failed(call, fmt::format("{} is not a Unicode code point", float_display(n)));
  }
  uint8_t bytes[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(n));  // a scalar value: at most 4 bytes
  call.set_text(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  return ok_status();
}

// The code point of a one-character string.
Status sys_ord(HostCall& call) {
  std::string_view text = call.text(0);
  ORX_TRY(call.screen());
  int32_t next = 0;
  UChar32 c = -1;
  if (!text.empty() && text.size() <= 4) {
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, static_cast<int32_t>(text.size()),
            c);
  }
  if (c < 0 || static_cast<size_t>(next) != text.size()) {
    return op_failed(call, fmt::format("expected one character, got {}", quote_escaped(text)));
  }
  call.set_number(c);
  return ok_status();
}

}  // namespace host_ops
