#include "value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

namespace {

// "k" followed by the number (built by hand: GCC 12 warns wrongly about
// std::string operator+ with a short literal).
std::string key_name(unsigned n) {
  std::string key = std::to_string(n);
  key.insert(key.begin(), 'k');
  return key;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// A heap built by hand; add() returns the new object's index.
struct TestHeap {
  Heap heap;

  size_t add(GcObject object) {
    heap.push_back(HeapSlot{std::make_unique<GcObject>(std::move(object)), 1, false});
    return heap.size() - 1;
  }
  template <class T>
  T& get(size_t index) {
    return std::get<T>(*heap[index].object);
  }
  size_t list(std::vector<Value> items) { return add(List{std::move(items)}); }
  size_t dict(std::vector<std::pair<std::string, Value>> entries) {
    Dict dict;
    for (auto& [key, value] : entries) dict.entries.set(Str(key), std::move(value));
    return add(std::move(dict));
  }
  std::string show(const Value& v) const { return display_value(v, heap); }
};

Value num(double x) {
  return Value::number(x);
}
Value str(const char* s) {
  return Value::string(s);
}
Value obj(size_t i) {
  return Value::object(i);
}

TEST(ValueForms, DebugAndDisplayOfScalars) {
  struct Case {
    Value value;
    const char* debug;
    const char* display;
  };
  const Case cases[] = {
      {num(0), "Float(0.0)", "0"},
      {num(3), "Float(3.0)", "3"},
      {num(100), "Float(100.0)", "100"},
      {num(-42), "Float(-42.0)", "-42"},
      {num(0.1), "Float(0.1)", "0.1"},
      {num(1e15), "Float(1000000000000000.0)", "1000000000000000"},
      {num(1e16), "Float(1e16)", "10000000000000000"},
      {num(1e-4), "Float(0.0001)", "0.0001"},
      {num(1e-5), "Float(1e-5)", "0.00001"},
      {num(1e-7), "Float(1e-7)", "0.0000001"},
      {num(1e21), "Float(1e21)", "1000000000000000000000"},
      {num(-0.0), "Float(-0.0)", "-0"},
      {num(std::nan("")), "Float(NaN)", "NaN"},
      {num(kInf), "Float(inf)", "inf"},
      {num(-kInf), "Float(-inf)", "-inf"},
      {num(5e-324), "Float(5e-324)", nullptr},
      {num(1.7976931348623157e308), "Float(1.7976931348623157e308)", nullptr},
      {str("a"), "String(\"a\")", "a"},
      {str(""), "String(\"\")", ""},
      {str("say \"hi\"\\\n\t\r\x01"), "String(\"say \\\"hi\\\"\\\\\\n\\t\\r\\u{1}\")",
       "say \"hi\"\\\n\t\r\x01"},
      {Value::boolean(true), "Boolean(true)", "true"},
      {Value::boolean(false), "Boolean(false)", "false"},
      {Value::vacuum(), "Vacuum", "Vacuum"},
      {obj(7), "Object(7)", "Object(7)"},  // no such slot
  };
  Heap empty;
  for (const Case& c : cases) {
    EXPECT_EQ(debug_value(c.value), c.debug);
    if (c.display) {
      EXPECT_EQ(display_value(c.value, empty), c.display) << c.debug;
    }
  }
  // 5e-324 and the largest double display positionally, every digit.
  std::string tiny = "0.";
  tiny.append(323, '0');
  tiny += '5';
  EXPECT_EQ(display_value(num(5e-324), empty), tiny);
  std::string max = display_value(num(1.7976931348623157e308), empty);
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
}

TEST(ValueRules, Truthiness) {
  EXPECT_FALSE(is_truthy(Value::vacuum()));
  EXPECT_FALSE(is_truthy(Value::boolean(false)));
  EXPECT_FALSE(is_truthy(num(0.0)));
  EXPECT_FALSE(is_truthy(num(-0.0)));
  EXPECT_TRUE(is_truthy(Value::boolean(true)));
  EXPECT_TRUE(is_truthy(num(std::nan(""))));
  EXPECT_TRUE(is_truthy(num(1e-300)));
  EXPECT_TRUE(is_truthy(str("")));
  EXPECT_TRUE(is_truthy(str("false")));
  EXPECT_TRUE(is_truthy(obj(0)));
}

TEST(ValueRules, Equality) {
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  const Case cases[] = {
      {num(0.1 + 0.2), num(0.3), true},
      {num(1.0), num(1.0 + 1e-15), false},
      {num(0.0), num(-0.0), true},
      {num(std::nan("")), num(std::nan("")), false},
      {num(kInf), num(kInf), true},
      {num(kInf), num(-kInf), false},
      {num(1e300), num(kInf), false},
      {str("abc"), str("abc"), true},
      {str("abc"), str("abd"), false},
      {str(""), str(""), true},
      {Value::boolean(true), Value::boolean(true), true},
      {Value::boolean(true), Value::boolean(false), false},
      {Value::vacuum(), Value::vacuum(), true},
      {obj(3), obj(3), false},
      {num(1), str("1"), false},
      {num(0), Value::boolean(false), false},
      {Value::vacuum(), Value::boolean(false), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << debug_value(c.a) << " vs " << debug_value(c.b);
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << debug_value(c.b) << " vs " << debug_value(c.a);
  }
}

TEST(ValueRules, FloatToIndex) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const std::pair<double, size_t> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-1.0, 0},
      {-0.5, 0},
      {std::nan(""), 0},
      {-kInf, 0},
      {kInf, kMax},
      {1e300, kMax},
      {18446744073709551616.0, kMax},                   // 2^64
      {9223372036854775808.0, 9223372036854775808ULL},  // 2^63
      {4503599627370497.0, 4503599627370497ULL},
  };
  for (auto [x, expected] : cases) EXPECT_EQ(float_to_index(x), expected) << x;
}

TEST(ValueStrings, CopiesShareBytes) {
  Value a = Value::string(std::string(1000, 'x'));
  Value b = a;
  EXPECT_EQ(a.as_string().data(), b.as_string().data());
  Str handle = a.as_str();
  EXPECT_EQ(handle.data(), a.as_string().data());
  a = num(1);  // dropping one owner leaves the others intact
  EXPECT_EQ(b.as_string(), std::string(1000, 'x'));
  EXPECT_EQ(handle.view(), b.as_string());
  Value moved = std::move(b);
  EXPECT_TRUE(b.is_vacuum());
  EXPECT_EQ(moved.as_string().size(), 1000u);
  // The empty string never allocates.
  EXPECT_EQ(Str().data(), Value::string("").as_string().data());
}

TEST(ValueStrings, ExternalMarkTravelsWithTheValue) {
  Value v = str("outside");
  EXPECT_FALSE(v.external());
  v.set_external(true);
  Value copy = v;
  EXPECT_TRUE(copy.external());
  EXPECT_TRUE(values_equal(copy, str("outside")));  // the mark does not affect equality
}

TEST(HeapObjects, DebugForms) {
  Capsule point{Str("Point"), {}};
  point.fields.set(Str("x"), num(1));
  CapsuleClass cls;
  cls.name = Str("B");
  cls.field_names = {Str("x"), Str("y")};
  cls.methods = {{Str("m"), 12}};
  cls.parent = Str("A");
  cls.method_params = {{Str("m"), 1}};
  Dict dict;
  dict.entries.set(Str("k\"ey"), Value::boolean(true));
  const std::pair<GcObject, const char*> cases[] = {
      {List{{num(1), str("a")}}, "List([Float(1.0), String(\"a\")])"},
      {List{}, "List([])"},
      {List{{obj(4), Value::vacuum()}}, "List([Object(4), Vacuum])"},
      {std::move(point), "Capsule { class_name: \"Point\", fields: {\"x\": Float(1.0)} }"},
      {Closure{40, 2, {}}, "Closure { ip: 40, param_count: 2, upvalues: [] }"},
      {Closure{7, 0, {num(0.5)}}, "Closure { ip: 7, param_count: 0, upvalues: [Float(0.5)] }"},
      {Reference{Value::vacuum()}, "Reference(Vacuum)"},
      {std::move(dict), "Dict({\"k\\\"ey\": Boolean(true)})"},
      {Dict{}, "Dict({})"},
      {std::move(cls),
       "CapsuleClass { name: \"B\", field_names: [\"x\", \"y\"], methods: {\"m\": 12}, "
       "parent: Some(\"A\"), method_params: {\"m\": 1} }"},
      {CapsuleClass{Str("A"), {}, {}, std::nullopt, {}},
       "CapsuleClass { name: \"A\", field_names: [], methods: {}, parent: None, "
       "method_params: {} }"},
  };
  for (const auto& [object, expected] : cases) EXPECT_EQ(debug_object(object), expected);
}

TEST(Display, Containers) {
  TestHeap h;
  size_t inner = h.list({num(2), str("b")});
  size_t list = h.list({num(1), str("a"), obj(inner), Value::vacuum(), Value::boolean(true)});
  size_t empty_list = h.list({});
  size_t dict = h.dict({{"b", str("x")}, {"a", num(1)}});
  size_t empty_dict = h.dict({});
  Capsule point{Str("Point"), {}};
  point.fields.set(Str("y"), num(2));
  point.fields.set(Str("x"), num(1));
  size_t capsule = h.add(std::move(point));
  size_t bare = h.add(Capsule{Str("Empty"), {}});
  size_t closure = h.add(Closure{3, 0, {}});
  size_t reference = h.add(Reference{num(1)});
  size_t freed = h.list({num(9)});
  h.heap[freed].object.reset();
  size_t nested = h.dict({{"p", obj(capsule)}, {"l", obj(list)}});

  const std::pair<size_t, const char*> cases[] = {
      {inner, "[2, b]"},
      {list, "[1, a, [2, b], Vacuum, true]"},
      {empty_list, "[]"},
      {dict, "{a: 1, b: x}"},
      {empty_dict, "{}"},
      {capsule, "Point { x: 1, y: 2 }"},
      {bare, "Empty {  }"},
      {closure, "Object(7)"},
      {reference, "Object(8)"},
      {freed, "Object(9)"},
      {nested, "{l: [1, a, [2, b], Vacuum, true], p: Point { x: 1, y: 2 }}"},
      {999, "Object(999)"},
  };
  for (auto [index, expected] : cases) EXPECT_EQ(h.show(obj(index)), expected);
}

// Entries sort by their whole "key: value" text, which for some keys depends
// on the values.
TEST(Display, DictEntryOrderIsByEntryText) {
  struct Case {
    std::vector<std::pair<std::string, Value>> entries;
    const char* expected;
  };
  const Case cases[] = {
      {{{"b", num(2)}, {"a", num(1)}}, "{a: 1, b: 2}"},
      {{{"ab", num(1)}, {"a", num(2)}}, "{a: 2, ab: 1}"},  // ':' sorts before 'b'
      {{{"a", num(2)}, {"a!", num(1)}}, "{a!: 1, a: 2}"},  // '!' sorts before ':'
      {{{"a:", num(1)}, {"a", num(2)}}, "{a: 2, a:: 1}"},  // ' ' sorts before ':'
      {{{"a", str("z")}, {"a: b", num(1)}}, "{a: b: 1, a: z}"},
      {{{"a", str("a")}, {"a: b", num(1)}}, "{a: a, a: b: 1}"},
      {{{"B", num(1)}, {"a", num(1)}, {"", num(0)}}, "{: 0, B: 1, a: 1}"},
      {{{"\xc3\xa9", num(1)}, {"z", num(1)}}, "{z: 1, \xc3\xa9: 1}"},  // bytes, not letters
  };
  for (const Case& c : cases) {
    TestHeap h;
    size_t dict = h.dict(c.entries);
    EXPECT_EQ(h.show(obj(dict)), c.expected);
  }
}

TEST(Display, ValueDependentOrderInsideNestedContainers) {
  TestHeap h;
  size_t inner = h.dict({{"a", str("z")}, {"a: b", num(1)}});
  size_t list = h.list({obj(inner), num(5)});
  size_t outer = h.dict({{"k", obj(list)}, {"k: j", obj(inner)}});
  EXPECT_EQ(h.show(obj(outer)), "{k: [{a: b: 1, a: z}, 5], k: j: {a: b: 1, a: z}}");
}

TEST(Display, ContainersThatContainThemselves) {
  TestHeap h;
  size_t self_list = h.list({num(1)});
  h.get<List>(self_list).items.push_back(obj(self_list));
  EXPECT_EQ(h.show(obj(self_list)), "[1, [...]]");

  size_t a = h.list({});
  size_t b = h.list({obj(a)});
  h.get<List>(a).items.push_back(obj(b));
  EXPECT_EQ(h.show(obj(a)), "[[[...]]]");

  size_t dict = h.dict({{"me", Value::vacuum()}});
  size_t holder = h.list({obj(dict)});
  h.get<Dict>(dict).entries.set(Str("me"), obj(holder));
  EXPECT_EQ(h.show(obj(dict)), "{me: [{...}]}");

  size_t node = h.add(Capsule{Str("Node"), {}});
  h.get<Capsule>(node).fields.set(Str("next"), obj(node));
  EXPECT_EQ(h.show(obj(node)), "Node { next: Node {...} }");

  // Shared but acyclic: printed in full each time.
  size_t leaf = h.list({num(1)});
  size_t twice = h.list({obj(leaf), obj(leaf)});
  EXPECT_EQ(h.show(obj(twice)), "[[1], [1]]");
}

TEST(Display, DeepNestingNeedsNoNativeStack) {
  constexpr size_t kDepth = 1'000'000;
  TestHeap h;
  h.heap.reserve(kDepth + 1);
  size_t current = h.list({num(0)});
  for (size_t i = 0; i < kDepth; ++i) current = h.list({obj(current)});
  std::string text = h.show(obj(current));
  EXPECT_EQ(text.size(), 2 * (kDepth + 1) + 1);
  EXPECT_EQ(text.substr(kDepth - 2, 8), "[[[0]]]]");
}

TEST(Display, CycleFoundBelowALongPath) {
  // Past a few dozen levels the cycle check switches to per-slot flags.
  TestHeap h;
  size_t bottom = h.list({num(0)});
  size_t current = bottom;
  for (int i = 0; i < 1000; ++i) current = h.list({obj(current)});
  h.get<List>(bottom).items.push_back(obj(current));
  auto repeat = [](char c, size_t n) { return std::string(n, c); };
  std::string text = h.show(obj(current));
  EXPECT_EQ(text, repeat('[', 1001) + "0, [...]" + repeat(']', 1001));
  // Containers finished earlier are open no more: the second element gets
  // its own full path down to its own cycle.
  size_t pair = h.list({obj(current), obj(bottom)});
  std::string second = "[0, " + repeat('[', 1000) + "[...]" + repeat(']', 1001);
  EXPECT_EQ(h.show(obj(pair)), "[" + text + ", " + second + "]");
}

TEST(Display, DeepNestingOfMaps) {
  constexpr size_t kDepth = 100'000;
  TestHeap h;
  size_t current = h.dict({{"v", num(0)}});
  for (size_t i = 0; i < kDepth; ++i) {
    current = h.dict({{"next", obj(current)}, {"value", num(1)}});
  }
  std::string text = h.show(obj(current));
  EXPECT_EQ(text.substr(0, 22), "{next: {next: {next: {");
  EXPECT_EQ(text.size(), 6 + 18 * kDepth);  // "{v: 0}" and "{next: " + ", value: 1}" per level
  EXPECT_EQ(text.substr(7 * kDepth, 17), "{v: 0}, value: 1}");
  // Maps whose order depends on their values, nested deeply: still no recursion.
  constexpr size_t kAmbiguousDepth = 20'000;
  size_t deep = h.dict({{"a", num(0)}, {"a: b", num(0)}});
  for (size_t i = 0; i < kAmbiguousDepth; ++i) {
    deep = h.dict({{"a", obj(deep)}, {"a: b", num(0)}});
  }
  std::string ambiguous = h.show(obj(deep));
  EXPECT_EQ(ambiguous.substr(0, 9), "{a: b: 0,");
}

TEST(StrMap, MatchesAnOrderedModelUnderRandomEdits) {
  std::mt19937 rng(12345);
  StrMap map;
  std::map<std::string, double> model;
  for (int step = 0; step < 20000; ++step) {
    std::string key = key_name(rng() % 300);
    switch (rng() % 3) {
      case 0:
      case 1: {
        double value = rng() % 1000;
        bool added = map.set(Str(key), num(value));
        EXPECT_EQ(added, model.count(key) == 0);
        model[key] = value;
        break;
      }
      case 2: {
        std::optional<Value> removed = map.remove(key);
        auto it = model.find(key);
        ASSERT_EQ(removed.has_value(), it != model.end());
        if (removed) {
          EXPECT_EQ(removed->as_number(), it->second);
          model.erase(it);
        }
        break;
      }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  for (int k = 0; k < 300; ++k) {
    std::string key = key_name(k);
    const Value* found = map.find(key);
    auto it = model.find(key);
    ASSERT_EQ(found != nullptr, it != model.end()) << key;
    if (found) {
      EXPECT_EQ(found->as_number(), it->second);
    }
  }
  size_t seen = 0;
  for (const StrMap::Entry& entry : map) {
    ++seen;
    EXPECT_TRUE(model.count(entry.key.str()));
  }
  EXPECT_EQ(seen, model.size());
}

TEST(StrMap, IterationKeepsInsertionOrder) {
  StrMap map;
  for (const char* key : {"zeta", "alpha", "mid"}) map.set(Str(key), Value());
  map.set(Str("alpha"), num(1));  // replacing keeps the position
  std::string order;
  for (const auto& entry : map) order += entry.key.str() + " ";
  EXPECT_EQ(order, "zeta alpha mid ");
  map.remove("zeta");  // the last entry fills the hole
  order.clear();
  for (const auto& entry : map) order += entry.key.str() + " ";
  EXPECT_EQ(order, "mid alpha ");
}

TEST(DeepCopy, GivesFreshStringsAndTheSameStructure) {
  TestHeap h;
  size_t inner = h.list({str("text")});
  size_t dict = h.dict({{"key", obj(inner)}});
  Capsule capsule{Str("C"), {}};
  capsule.fields.set(Str("f"), str("field"));
  h.add(std::move(capsule));
  h.heap.emplace_back();  // a freed slot
  h.heap[dict].size = 5;

  Heap copy = deep_copy(h.heap);
  ASSERT_EQ(copy.size(), h.heap.size());
  EXPECT_FALSE(copy[3].live());
  EXPECT_EQ(copy[dict].size, 5u);
  EXPECT_EQ(display_value(obj(dict), copy), "{key: [text]}");
  EXPECT_EQ(debug_object(*copy[2].object), debug_object(*h.heap[2].object));
  const Value& original = h.get<List>(inner).items[0];
  const Value& copied = std::get<List>(*copy[inner].object).items[0];
  EXPECT_NE(original.as_string().data(), copied.as_string().data());
  const auto& original_key = h.get<Dict>(dict).entries.entries()[0].key;
  const auto& copied_key = std::get<Dict>(*copy[dict].object).entries.entries()[0].key;
  EXPECT_NE(original_key.data(), copied_key.data());

  Value marked = str("x");
  marked.set_external(true);
  EXPECT_TRUE(deep_copy(marked).external());
}

TEST(ValueVec, GrowingRelocatesStringsWithoutLosingThem) {
  // Strings shared between the vector and a local survive many reallocations
  // and are released exactly once (checked under AddressSanitizer).
  Value shared = Value::string(std::string(40, 'x'));
  ValueVec values{shared};
  for (int i = 1; i < 9'999; ++i) {
    values.push_back(i % 3 == 0 ? shared : num(i));
    if (i % 1000 == 0) values.push_back(values[0]);  // an element of itself
  }
  ASSERT_EQ(values.size(), 10'008u);
  EXPECT_EQ(values[0].as_string(), std::string(40, 'x'));
  EXPECT_EQ(values.back().as_number(), 9998);

  ValueVec copy = values;
  values.truncate(1);
  values.resize(3);
  EXPECT_TRUE(values[2].is_vacuum());
  EXPECT_EQ(copy.size(), 10'008u);
  EXPECT_EQ(copy[3].as_string(), shared.as_string());

  ValueVec moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.to_vector().size(), 10'008u);
  moved.clear();
  EXPECT_EQ(shared.as_string(), std::string(40, 'x'));
}

TEST(Strings, CharacterCountsAreKeptWithTheBytes) {
  struct Case {
    std::string text;
    size_t chars;
    bool one_byte_each;
  };
  const Case cases[] = {
      {"", 0, true},
      {"hello", 5, true},
      {"h\xc3\xa9llo", 5, false},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 2, false},
      {"\x80\x80"
       "a",
       1, false},             // stray continuation bytes are not characters
      {"\xc3\xc3", 2, true},  // lead bytes without continuation count one each
  };
  for (const Case& c : cases) {
    Value v = Value::string(c.text);
    EXPECT_EQ(v.string_chars(), c.chars) << c.text;
    EXPECT_EQ(v.is_ascii_string(), c.one_byte_each) << c.text;
  }
  EXPECT_EQ(Value::ascii_char('q').as_string(), "q");
  EXPECT_EQ(Value::ascii_char('q').string_chars(), 1u);
  EXPECT_FALSE(is_immortal_string(Value::ascii_char('q')));  // static, never freed
}

TEST(Strings, AppendingNeverChangesWhatOtherHoldersSee) {
  Value s = Value::string("ab");
  Value copy = s;  // shared: appending must give s new bytes
  append_string(s, "c\xc3\xa9");
  EXPECT_EQ(s.as_string(), "abc\xc3\xa9");
  EXPECT_EQ(s.string_chars(), 4u);
  EXPECT_FALSE(s.is_ascii_string());
  EXPECT_EQ(copy.as_string(), "ab");
  EXPECT_EQ(copy.string_chars(), 2u);

  // Alone: grows in place over many appends, always with the right text.
  std::string expected = s.as_string().data();
  for (int i = 0; i < 5000; ++i) {
    std::string piece = std::to_string(i % 7);
    append_string(s, piece);
    expected += piece;
    if (i == 2500) copy = s;  // a holder taken halfway keeps its text
  }
  EXPECT_EQ(s.as_string(), expected);
  EXPECT_EQ(s.string_chars(), expected.size() - 1);  // one two-byte character
  EXPECT_EQ(copy.as_string(), expected.substr(0, 2506));

  // Immortal (a shared chunk's constant) or empty texts are never written.
  Value constant = Value::string("k");
  make_immortal(constant);
  Value grown = constant;
  append_string(grown, "!");
  EXPECT_EQ(constant.as_string(), "k");
  EXPECT_EQ(grown.as_string(), "k!");
  free_immortal(constant);
  Value empty = Value::string("");
  append_string(empty, "x");
  EXPECT_EQ(empty.as_string(), "x");
  EXPECT_EQ(Value::string("").as_string(), "");
  EXPECT_EQ(concat_strings(Value::string("x\xc3\xa9"), Value::string("y")).string_chars(), 3u);
}

}  // namespace
