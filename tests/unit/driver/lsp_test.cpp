#include "lsp.h"

#include <gtest/gtest.h>

#include <string>

#include "lsp_index.h"

// Protocol positions: lines end at \n, \r\n or \r; columns count UTF-16
// code units (a character outside the BMP is two).
TEST(LspPositions, Utf16ColumnsAndLineBreaks) {
  std::string text =
      "a\r\nb\xC3\xA9\xF0\x9F\x98\x80"
      "c\rd\n";
  LineMap lines(text);
  EXPECT_EQ(lines.position(0), std::make_pair(0u, 0u));
  EXPECT_EQ(lines.position(3), std::make_pair(1u, 0u));   // b
  EXPECT_EQ(lines.position(4), std::make_pair(1u, 1u));   // é
  EXPECT_EQ(lines.position(6), std::make_pair(1u, 2u));   // the emoji
  EXPECT_EQ(lines.position(10), std::make_pair(1u, 4u));  // c: after a surrogate pair
  EXPECT_EQ(lines.position(12), std::make_pair(2u, 0u));  // d, after a lone \r
  EXPECT_EQ(lines.offset(1, 4), 10u);
  EXPECT_EQ(lines.offset(1, 3), 10u);   // inside the pair: the character's end
  EXPECT_EQ(lines.offset(1, 99), 11u);  // past the line's end: its end, before the break
  EXPECT_EQ(lines.offset(9, 0), text.size());
}

TEST(LspPositions, FileUris) {
  EXPECT_EQ(uri_to_path("file:///tmp/a%20b/c.orx"), "/tmp/a b/c.orx");
  EXPECT_EQ(uri_to_path("file://localhost/x.orx"), "/x.orx");
  EXPECT_EQ(uri_to_path("untitled:Untitled-1"), "");
  EXPECT_EQ(path_to_uri("/tmp/a b/\xC3\xA9.orx"), "file:///tmp/a%20b/%C3%A9.orx");
}

// What a name refers to follows the language's scopes: a named function
// sees only its own names, a closure those around it assigned before it.
TEST(LspIndex, NamesResolveByScope) {
  std::string text =
      "n = 1\n"                        // 0
      "fn f(n) { m = n  return m }\n"  // 1
      "g = fn(k) { return n + k }\n"   // 2
      "later = 2\n"                    // 3
      "capsule P { v  get() { return self.v } }\n";
  DocumentIndex index = index_document(text);
  auto token_of = [&](size_t line_start, std::string_view word, size_t nth = 0) {
    size_t at = text.find(word, line_start);
    for (size_t i = 0; i < nth; ++i) at = text.find(word, at + 1);
    return *index.token_at(at);
  };
  size_t line1 = text.find("fn f"), line2 = text.find("g = "), line4 = text.find("capsule");
  const Symbol* in_f = index.resolve(token_of(line1, "n", 1));  // "m = n" reads the parameter
  ASSERT_NE(in_f, nullptr);
  EXPECT_EQ(in_f->kind, SymbolKind::Parameter);
  const Symbol* captured = index.resolve(token_of(line2, "n + k"));
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->kind, SymbolKind::Local);
  EXPECT_EQ(captured->name_start, 0u);
  const Symbol* field = index.resolve(token_of(line4, "v", 1));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->kind, SymbolKind::Field);

  std::vector<std::string> names;
  for (const Symbol* s : index.visible_locals(text.find("return n + k"))) names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{"k", "n", "g"}));  // not `later`, not f's
}

TEST(LspIndex, NamespaceOperationsCarryArityAndPermit) {
  const NamespaceOperation* write = find_namespace_operation("fs", "write");
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->arity, 2u);
  EXPECT_EQ(write->permit, "fs.write");
  const NamespaceOperation* read = find_namespace_operation("LaunchControl", "ReadFile");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->permit, "os.read");
  EXPECT_FALSE(find_namespace_operation("time", "now")->permit);
  EXPECT_TRUE(find_namespace_operation("proc", "thread")->at_least);
  EXPECT_EQ(find_namespace_operation("fs", "nothing"), nullptr);
  EXPECT_TRUE(is_namespace("gfx"));
  EXPECT_FALSE(is_namespace("transmit"));
  // net.request's permit is tested on its URL, the second argument.
  const NamespaceOperation* request = find_namespace_operation("net", "request");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->permit, "net.transmit");
  EXPECT_EQ(request->resource, 1u);
  EXPECT_EQ(find_namespace_operation("net", "fetch")->resource, 0u);
  EXPECT_TRUE(is_namespace("json"));
  EXPECT_TRUE(is_namespace("re"));
  // chr and ord are called by their bare names, like len.
  EXPECT_FALSE(is_namespace("chr"));
  bool chr_is_bare = false;
  for (const BareBuiltin& builtin : bare_builtins()) chr_is_bare |= builtin.name == "chr";
  EXPECT_TRUE(chr_is_bare);
}
