// JSON (RFC 8259) as plain data: a document tree, an exact parser and a
// writer. Numbers are doubles read as the nearest double to their decimal
// text; strings are UTF-8; objects keep their members in the order written.
//
//   std::variant<JsonValue, JsonError> parsed = parse_json(text);
//   if (auto* error = std::get_if<JsonError>(&parsed)) ... error->offset ...
//   const JsonValue* id = std::get<JsonValue>(parsed).find("id");
//   std::string out = write_json(JsonValue::object({{"ok", true}}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  // In the order written; a repeated key keeps every member (find takes the
  // last, as JavaScript's JSON.parse does).
  std::vector<JsonMember> members;

  // Defined below, where JsonMember is complete: a constructor's body
  // destroys `members` when it throws, which needs the complete type.
  JsonValue();
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  JsonValue(double value);
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JsonValue(T value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(const char* value);

  static JsonValue array_of(std::vector<JsonValue> items);
  static JsonValue object(std::initializer_list<JsonMember> members = {});

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  // The last member called `key` of an object; null for a missing key or a
  // value that is not an object.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Sets member `key` of an object: replaces the last member of that name,
  // or appends one.
  JsonValue& set(std::string_view key, JsonValue value);
  // Appends to an array.
  JsonValue& push(JsonValue value);

  // Convenience reads: the member's string or number, or the fallback when
  // it is missing or of another kind.
  std::string_view string_or(std::string_view key, std::string_view fallback = {}) const;
  double number_or(std::string_view key, double fallback) const;

  // Same kind and value; numbers by numeric equality, members in order.
  bool operator==(const JsonValue& other) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember& other) const = default;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool value) : kind(Kind::Bool), boolean(value) {}
inline JsonValue::JsonValue(double value) : kind(Kind::Number), number(value) {}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JsonValue::JsonValue(T value)
    : kind(Kind::Number), number(static_cast<double>(value)) {}
inline JsonValue::JsonValue(std::string value) : kind(Kind::String), string(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : kind(Kind::String), string(value) {}
inline JsonValue::JsonValue(const char* value) : kind(Kind::String), string(value) {}

// The first fault of a text that is not one JSON value: its byte offset and
// what was wrong there.
struct JsonError {
  size_t offset = 0;
  std::string message;
};

// Deepest nesting of arrays and objects the parser accepts.
inline constexpr size_t kJsonMaxDepth = 512;

// One JSON value, optionally surrounded by white space. Strings must be
// valid UTF-8 without raw control characters; \u escapes must name Unicode
// scalar values (a high surrogate needs its low surrogate); a number beyond
// the largest double reads as an infinity, as in JavaScript.
std::variant<JsonValue, JsonError> parse_json(std::string_view text);

// Compact JSON: no white space; the shortest number text that reads back the
// same (as JavaScript writes it: 1, 0.5, 1e+21, 1e-7), null for NaN and the
// infinities; strings escape '"', '\' and control characters, and ill-formed
// UTF-8 is written as U+FFFD.
std::string write_json(const JsonValue& value);

// The pieces of write_json, for writers of other trees: `text` as a JSON
// string and `value` as a JSON number, appended to `out`.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double value);
