// The rule table: 108 rules in five ordered lists. Pattern texts are stored
// exactly as written; the engine translates them when it compiles them. The
// order inside a list decides which rule is reported when several match.
#include <iterator>

#include "security.h"

namespace {

using C = Category;

// clang-format off
constexpr RuleSpec kPathRules[] = {
    {"path_traversal_dotdot", C::PathTraversal, R"re((?i)\.\.[/\\])re"},
    {"path_traversal_encoded", C::PathTraversal, R"re((?i)(%2e%2e[/\\%]|%252e%252e))re"},
    {"path_traversal_backslash", C::PathTraversal, R"re(\\\\)re"},
    {"null_byte", C::NullByte, R"re(\x00|%00)re"},
    {"etc_shadow", C::SensitiveFile, R"re((?i)/etc/(shadow|passwd|master\.passwd|sudoers))re"},
    {"etc_ssh", C::SensitiveFile, R"re((?i)/etc/ssh/)re"},
    {"ssh_keys", C::SensitiveFile, R"re((?i)(\.ssh/(id_|authorized_keys|known_hosts)|\.pem$))re"},
    {"env_files", C::SensitiveFile, R"re((?i)(\.env|\.envrc|\.env\.\w+)$)re"},
    {"git_directory", C::SensitiveFile, R"re((?i)/\.git(/|$))re"},
    {"proc_self", C::SensitiveFile, R"re((?i)/proc/self/)re"},
    {"windows_sam", C::SensitiveFile, R"re((?i)(\\system32\\config\\sam|\\repair\\sam))re"},
    {"docker_socket", C::SensitiveFile, R"re((?i)/var/run/docker\.sock)re"},
    {"kube_config", C::SensitiveFile, R"re((?i)(\.kube/config|/serviceaccount/token))re"},
    {"aws_credentials", C::SensitiveFile, R"re((?i)(\.aws/(credentials|config)))re"},
    {"glob_injection", C::DirectoryListing, R"re([*?])re"},
};

// The delimiter `re` makes each pattern a raw string, so `\s` reaches the engine as a backslash
// and an s, and a pattern may hold quotes and brackets freely; only the sequence `)re"` would end
// it early. Case is ignored per pattern, by its leading `(?i)`. A rule's place in the array is
// also its waiver bit: php_shell is bit 0 and xss_in_file bit 7. Inserting or moving a rule
// therefore shifts the bits of all rules after it, and waivers stored as plain bits would then
// name other rules.
constexpr RuleSpec kWriteContentRules[] = {
    {"php_shell", C::ShellUpload, R"re((?i)(<\?php|<\?=|eval\s*\(|system\s*\(|exec\s*\(|passthru\s*\(|shell_exec\s*\())re"},
    {"python_shell", C::ShellUpload, R"re((?i)(import\s+os\s*;|__import__|subprocess\.\w+|os\.system\s*\())re"},
    {"perl_shell", C::ShellUpload, R"re((?i)(#!/usr/bin/perl|use\s+socket))re"},
    {"jsp_shell", C::ShellUpload, R"re((?i)(runtime\.getruntime\(\)\.exec|processbuilder|<%@?\s*page))re"},
    {"bash_reverse", C::ShellUpload, R"re((?i)(/bin/(ba)?sh\s+-[ic]|/dev/tcp/|nc\s+(-e|-c)\s))re"},
    {"powershell_exec", C::ShellUpload, R"re((?i)(powershell\s+-e|invoke-expression|iex\s*\(|new-object\s+net\.))re"},
    {"sql_in_file", C::SqlInjection, R"re((?i)(drop\s+table|insert\s+into|update\s+\w+\s+set|delete\s+from|;\s*select\s))re"},
    {"xss_in_file", C::CrossSiteScripting, R"re((?i)(<script[\s>]|javascript\s*:|on(load|error|click|mouseover)\s*=))re"},
};

constexpr RuleSpec kUrlRules[] = {
    {"ssrf_localhost", C::Ssrf, R"re((?i)(localhost|127\.0\.0\.\d|0\.0\.0\.0|\[::1?\]))re"},
    {"ssrf_private_a", C::Ssrf, R"re((?i)(10\.\d{1,3}\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_private_b", C::Ssrf, R"re((?i)(172\.(1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_private_c", C::Ssrf, R"re((?i)(192\.168\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_link_local", C::Ssrf, R"re((?i)(169\.254\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_metadata", C::Ssrf, R"re((?i)(metadata\.google|169\.254\.169\.254|100\.100\.100\.200))re"},
    {"ssrf_file_proto", C::Ssrf, R"re((?i)^file://)re"},
    {"ssrf_gopher", C::Ssrf, R"re((?i)^gopher://)re"},
    {"ssrf_dict", C::Ssrf, R"re((?i)^dict://)re"},
    {"ssrf_decimal_ip", C::Ssrf, R"re((?i)https?://\d{8,10}(/|$))re"},
    {"ssrf_hex_ip", C::Ssrf, R"re((?i)https?://0x[0-9a-f]{4,}(/|$))re"},
    {"ssrf_octal_ip", C::Ssrf, R"re((?i)https?://0\d{2,}\.)re"},
    {"url_creds", C::CredentialLeak, R"re(://[^@/]+:[^@/]+@)re"},
    {"url_api_key", C::CredentialLeak, R"re((?i)(api[_-]?key|token|secret|password|passwd|auth)=[^&]{8,})re"},
    {"open_redirect", C::OpenRedirect, R"re((?i)(redirect|return|next|url|goto|target)\s*=\s*https?://)re"},
    {"url_traversal", C::PathTraversal, R"re((?i)(\.\./|%2e%2e%2f|\.\.%2f|%2e%2e/))re"},
};

// This list holds 62 rules, so it has room for two more before the 64-bit waiver word is full and
// the static_assert below stops the build. xss_angular_expr (index 32) and ssti_jinja (index 49)
// have the same pattern: text such as `{{x}}` is reported under the first, and under the second
// only when the first is waived. hpp_pollution has the form GapShape describes, with `=` as open,
// `&` as close, `=` as end and a gap of 1 to 200 characters; `a=1&b=` matches with a gap of one.
// Keep that form when editing it.
constexpr RuleSpec kPayloadRules[] = {
    {"sqli_or_true", C::SqlInjection, R"re((?i)(\bor\b\s+[\d']+\s*=\s*[\d']|'\s*or\s+'[^']*'\s*=\s*'[^']*'))re"},
    {"sqli_and_true", C::SqlInjection, R"re((?i)(\band\b\s+[\d']+\s*=\s*[\d']|'\s*and\s+'[^']*'\s*=\s*'[^']*'))re"},
    {"sqli_union", C::SqlInjection, R"re((?i)\bunion\s+(all\s+)?select\b)re"},
    {"sqli_stacked", C::SqlInjection, R"re((?i);\s*(select|insert|update|delete|drop|alter|create|exec|truncate)\b)re"},
    {"sqli_comment", C::SqlInjection, R"re((?i)('--|'#|'\s*/\*))re"},
    {"sqli_inline_comment", C::SqlInjection, R"re((?i)(s\s*/\*.*\*/\s*e\s*l|/\*.*\*/\s*select|select\s*/\*.*\*/))re"},
    {"sqli_mysql_version", C::SqlInjection, R"re((?i)/\*!\d{0,5}\s*(select|union|drop|insert|update|delete))re"},
    {"sqli_sleep", C::SqlInjection, R"re((?i)(sleep\s*\(\s*\d|waitfor\s+delay|benchmark\s*\(\s*\d|pg_sleep\s*\())re"},
    {"sqli_extractvalue", C::SqlInjection, R"re((?i)(extractvalue|updatexml|xmltype)\s*\()re"},
    {"sqli_hex", C::SqlInjection, R"re((?i)(0x[0-9a-f]{8,}|char\s*\(\s*\d+(\s*,\s*\d+)+\)))re"},
    {"sqli_schema", C::SqlInjection, R"re((?i)(information_schema|sys\.tables|sysobjects|pg_catalog|sqlite_master))re"},
    {"sqli_functions", C::SqlInjection, R"re((?i)(load_file\s*\(|into\s+(out|dump)file|utl_http))re"},
    {"sqli_tautology", C::SqlInjection, R"re((?i)(\b1\s*=\s*1\b|'[^']+'\s*=\s*'[^']+'\s*--|'\s*like\s*'))re"},
    {"sqli_quote_pairs", C::SqlInjection, R"re('\s*(;|--|#)\s*')re"},
    {"sqli_xp_cmdshell", C::SqlInjection, R"re((?i)xp_cmdshell)re"},
    {"sqli_conditional", C::SqlInjection, R"re((?i)(case\s+when\s+.+\s+then\s+|if\s*\(\s*(select|exists)))re"},
    {"xss_script_tag", C::CrossSiteScripting, R"re((?i)<script[\s>])re"},
    {"xss_script_close", C::CrossSiteScripting, R"re((?i)</script)re"},
    {"xss_event_handler", C::CrossSiteScripting, R"re((?i)\bon(load|error|click|mouseover|focus|blur|submit|change|input|keyup|keydown|mouseenter|mouseout|mousemove|dblclick|contextmenu|drag|drop|paste)\s*=)re"},
    {"xss_javascript_uri", C::CrossSiteScripting, R"re((?i)javascript\s*:)re"},
    {"xss_data_uri", C::CrossSiteScripting, R"re((?i)data\s*:\s*text/html)re"},
    {"xss_vbscript", C::CrossSiteScripting, R"re((?i)vbscript\s*:)re"},
    {"xss_svg_onload", C::CrossSiteScripting, R"re((?i)<svg[^>]+onload\s*=)re"},
    {"xss_img_onerror", C::CrossSiteScripting, R"re((?i)<img[^>]+onerror\s*=)re"},
    {"xss_iframe", C::CrossSiteScripting, R"re((?i)<iframe[\s>])re"},
    {"xss_object_embed", C::CrossSiteScripting, R"re((?i)<(object|embed|applet)[\s>])re"},
    {"xss_expression", C::CrossSiteScripting, R"re((?i)expression\s*\()re"},
    {"xss_import", C::CrossSiteScripting, R"re((?i)@import\s)re"},
    {"xss_base_tag", C::CrossSiteScripting, R"re((?i)<base[\s>])re"},
    {"xss_dom_sink", C::CrossSiteScripting, R"re((?i)(document\.(cookie|write|location|referrer)|window\.location|eval\s*\())re"},
    {"xss_innerhtml", C::CrossSiteScripting, R"re((?i)innerhtml\s*=)re"},
    {"xss_style_behavior", C::CrossSiteScripting, R"re((?i)(behavior\s*:|moz-binding\s*:|-ms-behavior\s*:))re"},
    {"xss_angular_expr", C::CrossSiteScripting, R"re(\{\{.*\}\})re"},
    {"xss_polyglot", C::CrossSiteScripting, R"re((?i)<[^\w]*s[^\w]*c[^\w]*r[^\w]*i[^\w]*p[^\w]*t)re"},
    {"cmdi_pipe", C::CommandInjection, R"re([|;`]\s*(cat|ls|id|whoami|uname|wget|curl|nc|ncat|bash|sh|cmd|powershell)\b)re"},
    {"cmdi_subshell", C::CommandInjection, R"re(\$\(\s*(cat|ls|id|whoami|uname|wget|curl)\b)re"},
    {"cmdi_backtick", C::CommandInjection, R"re(`[^`]*(cat|ls|id|whoami|uname|wget|curl)[^`]*`)re"},
    {"cmdi_semicolon", C::CommandInjection, R"re(;\s*(rm|mv|cp|chmod|chown|kill|shutdown|reboot|mkfs|dd)\b)re"},
    {"cmdi_ampersand", C::CommandInjection, R"re(&&\s*(rm|cat|wget|curl|bash|sh|python|perl|ruby)\b)re"},
    {"cmdi_newline", C::CommandInjection, R"re((%0a|%0d|\\n|\\r)\s*(cat|ls|id|whoami|rm)\b)re"},
    {"cmdi_reverse_shell", C::CommandInjection, R"re((?i)(/dev/tcp/|mkfifo|nc\s+-\w*e\s))re"},
    {"cmdi_brace", C::CommandInjection, R"re(\{[a-z,]+\}.*\b(bash|sh|cmd)\b)re"},
    {"cmdi_ifs", C::CommandInjection, R"re(\$\{IFS\}|\$\{PATH\}|\$\{HOME\})re"},
    {"cmdi_oneliner", C::CommandInjection, R"re((?i)(python[23]?\s+-c\s*'|ruby\s+-e\s*'|perl\s+-e\s*'))re"},
    {"ldap_wildcard", C::LdapInjection, R"re(\(\*\)|\*\)\(&)re"},
    {"ldap_injection", C::LdapInjection, R"re((?i)(\)\s*\(\s*\||\)\s*\(\s*&|\\[0-9a-f]{2}))re"},
    {"xxe_entity", C::XxeInjection, R"re((?i)(<!entity\s|<!doctype\s[^>]*(system|public)\s))re"},
    {"xxe_xinclude", C::XxeInjection, R"re((?i)(<xi:include|xmlns:xi\s*=))re"},
    {"xxe_parameter", C::XxeInjection, R"re((?i)(<!entity\s+%\s+\w+))re"},
    {"ssti_jinja", C::TemplateInjection, R"re(\{\{.*\}\})re"},
    {"ssti_mako", C::TemplateInjection, R"re((?i)(\$\{.*\}|<%.*%>))re"},
    {"ssti_freemarker", C::TemplateInjection, R"re((?i)(<#assign|<#if|<@|\$\{[^}]+\}))re"},
    {"ssti_erb", C::TemplateInjection, R"re(<%=.*%>)re"},
    {"ssti_twig", C::TemplateInjection, R"re(\{%[- ]*(if|for|set|include|block)\b)re"},
    {"ssti_velocity", C::TemplateInjection, R"re(#\s*(set|if|foreach|macro)\b)re"},
    {"http_smuggle", C::ProtocolSmuggling, R"re((?i)(transfer-encoding\s*:\s*chunked.*content-length|content-length.*transfer-encoding\s*:\s*chunked))re"},
    {"crlf_injection", C::ProtocolSmuggling, R"re((%0d%0a|\\r\\n)\s*(set-cookie|location|http/))re"},
    {"hpp_pollution", C::SqlInjection, R"re((?i)\w+=.{1,200}&\w+=)re"},
    {"sqli_no_space", C::SqlInjection, R"re((?i)(select\(|union\(select|from\(select))re"},
    {"sqli_comment_space", C::SqlInjection, R"re((?i)select(/\*.*\*/)+\w)re"},
    {"sqli_procedure", C::SqlInjection, R"re((?i)procedure\s+analyse\s*\()re"},
    {"sqli_oob_unc", C::SqlInjection, R"re((?i)load_file\s*\(\s*'\\\\\\\\)re"},
};

constexpr RuleSpec kHeaderRules[] = {
    {"header_crlf", C::HeaderInjection, R"re((%0d|%0a|\\r|\\n))re"},
    {"header_injection", C::HeaderInjection, R"re((?i)(set-cookie|location|http/)\s*:)re"},
    {"header_xss", C::CrossSiteScripting, R"re((?i)(<script|javascript\s*:))re"},
    {"log_injection", C::LogInjection, R"re((%0d|%0a|\\r|\\n).*(info|warn|error|debug|fatal)\b)re"},
    {"log_ansi_escape", C::LogInjection, R"re(\x1b\[)re"},
    {"host_header", C::Ssrf, R"re((?i)^host:\s*(localhost|127\.|10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.))re"},
    {"xff_spoof", C::Ssrf, R"re((?i)x-forwarded-for:\s*(127\.|10\.|192\.168\.))re"},
};
// clang-format on

}  // namespace

// A waiver marks a rule by one bit of a 64-bit word per list.
static_assert(std::size(kPathRules) <= 64 && std::size(kWriteContentRules) <= 64 &&
              std::size(kUrlRules) <= 64 && std::size(kPayloadRules) <= 64 &&
              std::size(kHeaderRules) <= 64);

// Returns a view of a constant array, without copying, so the span stays valid for the whole run.
// A position in the span is the same index that RulePlace carries and that RuleWaivers uses as a
// bit number.
std::span<const RuleSpec> rule_table(RuleList list) {
  // There is no default case, so a compiler that checks switches over enumerations can point here
  // when a list is added to RuleList.
  switch (list) {
    case RuleList::Path:
      return kPathRules;
    case RuleList::WriteContent:
      return kWriteContentRules;
    case RuleList::Url:
      return kUrlRules;
    case RuleList::Payload:
      return kPayloadRules;
    case RuleList::Header:
      return kHeaderRules;
  }
  // Reached only by a value cast from outside the five enumerators; the caller then sees a list
  // without rules.
  return {};
}

// These are the spellings that rule_list_named accepts, so they must stay distinct. They are not
// simply the enumerator names in lower case: WriteContent is "write". The views refer to string
// literals and never dangle.
std::string_view rule_list_name(RuleList list) {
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
  return {};
}

// The inverse of rule_list_name, which it calls for each list so that the spellings stand in one
// place. The comparison is exact: "url" gives RuleList::Url, while "Url" gives nullopt.
std::optional<RuleList> rule_list_named(std::string_view name) {
  for (size_t i = 0; i < kRuleListCount; ++i) {
    // The cast relies on the enumerators being numbered from 0 without gaps and on kRuleListCount
    // matching them. A list added without raising the count would be found neither here nor by
    // find_rule, and would lie past the end of the array in RuleWaivers.
    auto list = static_cast<RuleList>(i);
    if (rule_list_name(list) == name) return list;
  }
  return std::nullopt;
}

// Searches the lists in enumerator order and each list from its start, comparing names exactly.
// The result pairs the list with the index inside that list, not a running number over all rules:
// "null_byte" gives Path and 3, "ssrf_localhost" gives Url and 0. Those two values are what
// RuleWaivers::waive takes.
std::optional<RulePlace> find_rule(std::string_view name) {
  for (size_t i = 0; i < kRuleListCount; ++i) {
    auto list = static_cast<RuleList>(i);
    std::span<const RuleSpec> rules = rule_table(list);
    for (size_t index = 0; index < rules.size(); ++index) {
      // The first hit wins, so rule names must be unique across all the lists, not just within
      // one; a repeated name would make the later rule unreachable by name.
      if (rules[index].name == name) return RulePlace{list, index};
    }
  }
  return std::nullopt;
}

// Compares the name with each category in turn, through a chain of tests that the preprocessor
// writes from the shared category list. A category added to that list is recognised here without
// an edit.
std::optional<Category> category_named(std::string_view name) {
// `#category` turns the entry into a string literal, so the accepted spelling is exactly the
// enumerator's: the entry SqlInjection is found as "SqlInjection", not as "sql_injection".
#define ORX_CATEGORY_NAMED(category) \
  if (name == #category) return Category::category;
  // Expands to one `if` per category; a name equal to none of them falls through to nullopt.
  ORX_SECURITY_CATEGORIES(ORX_CATEGORY_NAMED)
#undef ORX_CATEGORY_NAMED
  return std::nullopt;
}
