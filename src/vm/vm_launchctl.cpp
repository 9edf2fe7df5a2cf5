// LaunchControl: the file system, paths, the environment, child processes
// and HTTP through curl. Every operation pops its arguments, converts them,
// runs its security checks on the normalised text, performs the operation
// and pushes one result; a failure pushes nothing and names the operation.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "files.h"
#include "http.h"
#include "platform.h"
#include "security.h"
#include "text.h"
#include "vm.h"

namespace {

using Op = LaunchOpKind;

// "LaunchControl.Name" for every operation, by number.
#define ORX_LAUNCH_LABEL(e, ns, name, ...) ns "." name,
constexpr std::string_view kLabels[] = {ORX_LAUNCH_OPS(ORX_LAUNCH_LABEL)};
#undef ORX_LAUNCH_LABEL

// Rename is reported as Move: both are the same rename of the system.
std::string_view label_of(Op op) {
  return kLabels[static_cast<size_t>(op == Op::Rename ? Op::Move : op)];
}

// ---------------------------------------------------------------------------
// Failures

[[gnu::cold]] Error op_failed(std::string_view label, std::string_view reason) {
  return fail(fmt::format("{}: {}", label, reason));
}

// ---------------------------------------------------------------------------
// Checks: LaunchControl always checks the normalised form of its texts; a
// block message becomes the operation's failure unchanged.

Status passes(RuleList list, std::string_view text) {
  if (auto block = SecurityEngine::global().check(list, text, true)) return fail(std::move(*block));
  return ok_status();
}
Status path_passes(std::string_view path) {
  return passes(RuleList::Path, path);
}
Status url_passes(std::string_view url) {
  return passes(RuleList::Url, url);
}
Status content_passes(std::string_view content) {
  return passes(RuleList::WriteContent, content);
}
Status payload_passes(std::string_view payload) {
  return passes(RuleList::Payload, payload);
}

// ---------------------------------------------------------------------------
// Files read for a program: straight into the String it receives, with no
// copy of the bytes.

class StrSink final : public ReadSink {
 public:
  std::string_view write_in_place(size_t capacity, FillBytes fill) override {
    text = Str::write_in_place(capacity, fill);
    return text.view();
  }
  void assign(std::string&& bytes) override { text = Str(bytes); }

  Str text;
};

// ---------------------------------------------------------------------------
// Paths as text. A path is split into components at "/"; empty components
// and "." components after the first are not components at all, a leading
// "/" is the root and a leading "." the current directory.

enum class Part : uint8_t { Root, Current, Parent, Normal };

struct Component {
  Part part;
  size_t begin, end;  // byte range in the path
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t pos = 0;
  if (path.starts_with('/')) {
    out.push_back({Part::Root, 0, 1});
    pos = 1;
  }
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (name == ".") {
      if (pos == 0) out.push_back({Part::Current, pos, end});
    } else if (name == "..") {
      out.push_back({Part::Parent, pos, end});
    } else if (!name.empty()) {
      out.push_back({Part::Normal, pos, end});
    }
    pos = end + 1;
  }
  return out;
}

std::string_view base_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().part != Part::Normal) return {};
  return path.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

std::string_view dir_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().part == Part::Root) return {};
  if (parts.size() == 1) return {};
  return path.substr(0, parts[parts.size() - 2].end);
}

std::string_view extension(std::string_view path) {
  std::string_view name = base_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string join_path(std::string_view a, std::string_view b) {
  if (b.starts_with('/')) return std::string(b);
  std::string out(a);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += b;
  return out;
}

// ---------------------------------------------------------------------------
// Process information

// The value of the first of `names` that is set.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env_get(name)) return value;
  }
  return std::nullopt;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string hostname() {
  if (auto name = first_env({"HOSTNAME", "COMPUTERNAME"})) return lossy_utf8(*name);
  if (std::optional<std::string> kernel = kernel_hostname()) {
    const std::string& text = *kernel;
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return lossy_utf8(std::string_view(text).substr(begin, end - begin));
  }
  return "localhost";
}

// Exit status from a program's number: truncated, clamped to 32 bits, NaN 0.
int exit_status_of(double code) {
  if (std::isnan(code)) return 0;
  if (code <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (code >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int>(code);
}

// ---------------------------------------------------------------------------
// Child processes

ProcessSpec shell_spec(std::string_view command) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", std::string(command)};
  return spec;
}

// ---------------------------------------------------------------------------
// One call: the popped arguments, their texts and the operation's label.

struct Call {
  VM& vm;
  Op op;
  std::string_view label;
  std::vector<Value> args;
  std::vector<std::string> text;  // the arguments converted by take_texts
};

// Converts the first `n` arguments to text, in argument order; the first
// one that is not a string is the failure.
Status take_texts(Call& call, size_t n) {
  call.text.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Result<Str> text = VM::as_strv(call.args[i], call.label);
    if (!text.ok()) return text.take_error();
    call.text.emplace_back(text->view());
  }
  return ok_status();
}

Status done(VM& vm, Value result) {
  vm.push(std::move(result));
  return ok_status();
}

Status done_text(VM& vm, std::string_view text) {
  return done(vm, Value::string(text));
}

Status done_external(VM& vm, std::string_view text) {
  vm.push_external_string(Str(text));
  return ok_status();
}

// Pushes Vacuum when the system's operation succeeded, else fails with its
// text.
Status vacuum_or(const Call& call, const Status& status) {
  if (!status.ok()) return op_failed(call.label, status.error());
  return done(call.vm, Value());
}

// A new list of Strings.
Status done_list(VM& vm, std::vector<Value> items) {
  size_t units = items.size() > 0 ? items.size() : 1;
  size_t index = vm.alloc(List{std::move(items)}, units);
  return done(vm, Value::object(index));
}

// --- file system -----------------------------------------------------------

// Move, Rename and Copy: (from, to), both paths checked in order.
Status two_paths(Call& call) {
  ORX_TRY(take_texts(call, 2));
  const std::string& from = call.text[0];
  const std::string& to = call.text[1];
  ORX_TRY(path_passes(from));
  ORX_TRY(path_passes(to));
  if (call.op != Op::Copy) return vacuum_or(call, rename_path(from, to));
  return vacuum_or(call, copy_file(from, to));
}

// Delete, DeleteDir, MakeDir, SetCurrentDirectory: one checked path.
Status one_path(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& path = call.text[0];
  ORX_TRY(path_passes(path));
  switch (call.op) {
    case Op::Delete:
      return vacuum_or(call, remove_file(path));
    case Op::DeleteDir:
      return vacuum_or(call, remove_tree(path));
    case Op::MakeDir:
      return vacuum_or(call, make_dirs(path));
    default:  // SetCurrentDirectory
      return vacuum_or(call, change_directory(path));
  }
}

// WriteFile, AppendFile: (path, content), path then content checked; the
// content is written as given, not in its normalised form.
Status write_op(Call& call) {
  ORX_TRY(take_texts(call, 2));
  const std::string& path = call.text[0];
  ORX_TRY(path_passes(path));
  ORX_TRY(content_passes(call.text[1]));
  WriteMode mode = call.op == Op::AppendFile ? WriteMode::Append : WriteMode::Truncate;
  return vacuum_or(call, write_file(path, call.text[1], mode));
}

Status read_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& path = call.text[0];
  ORX_TRY(path_passes(path));
  StrSink sink;
  Status read = read_file(path, sink);
  if (!read.ok()) return op_failed(call.label, read.error());
  Str content = std::move(sink.text);
  // The contents' form is checked by the normalising scan itself.
  std::optional<std::string> canonical = normalize_if_utf8(content.view());
  if (!canonical) return op_failed(call.label, "stream did not contain valid UTF-8");
  if (auto block = SecurityEngine::global().check_canonical(RuleList::Payload, *canonical))
    return fail(std::move(*block));
  canonical.reset();
  call.vm.push_external_string(std::move(content));
  return ok_status();
}

// Exists, IsFile, IsDir: never fail; any error is false.
Status probe_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  std::optional<FileKind> kind = path_kind(call.text[0]);
  bool answer = kind && (call.op == Op::Exists   ? true
                         : call.op == Op::IsFile ? *kind == FileKind::Regular
                                                 : *kind == FileKind::Directory);
  return done(call.vm, Value::boolean(answer));
}

Status list_dir(Call& call) {
  ORX_TRY(take_texts(call, 1));
  Result<std::vector<std::string>> entries = list_directory(call.text[0]);
  if (!entries.ok()) return op_failed(call.label, entries.error());
  std::vector<Value> names;
  names.reserve(entries->size());
  for (const std::string& name : *entries) names.push_back(Value::string(lossy_utf8(name)));
  return done_list(call.vm, std::move(names));
}

Status file_size(Call& call) {
  ORX_TRY(take_texts(call, 1));
  Result<FileInfo> info = file_info(call.text[0]);
  if (!info.ok()) return op_failed(call.label, info.error());
  return done(call.vm, Value::number(static_cast<double>(info->size)));
}

// The canonical path, or the argument unchanged when there is none.
Status absolute_path(Call& call) {
  ORX_TRY(take_texts(call, 1));
  Result<std::string> canonical = canonical_path(call.text[0]);
  if (canonical.ok()) return done_text(call.vm, lossy_utf8(*canonical));
  return done(call.vm, std::move(call.args[0]));
}

// BaseName, DirName, Extension, JoinPath: text only, never fail.
Status path_text(Call& call) {
  ORX_TRY(take_texts(call, call.op == Op::JoinPath ? 2 : 1));
  const std::string& path = call.text[0];
  switch (call.op) {
    case Op::BaseName:
      return done_text(call.vm, base_name(path));
    case Op::DirName:
      return done_text(call.vm, dir_name(path));
    case Op::Extension:
      return done_text(call.vm, extension(path));
    default:  // JoinPath
      return done_text(call.vm, join_path(path, call.text[1]));
  }
}

// --- environment -------------------------------------------------------------

Status get_env(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& name = call.text[0];
  // Names the system cannot hold are unset.
  std::optional<std::string> value = env_get(name);
  if (!value || !is_valid_utf8(*value)) value = std::string();
  return done_external(call.vm, *value);
}

Status set_env(Call& call) {
  ORX_TRY(take_texts(call, 2));
  Status set = env_set(call.text[0], call.text[1]);
  if (!set.ok()) return op_failed(call.label, set.error());
  return done(call.vm, Value());
}

Status get_args(Call& call) {
  std::vector<Value> items;
  for (const std::string& arg : process_arguments())
    items.push_back(Value::string(lossy_utf8(arg)));
  return done_list(call.vm, std::move(items));
}

// --- processes -----------------------------------------------------------------

// Run and RunArgs: output captured, input from nothing; the result is the
// standard output, whatever the exit status.
Status run_captured(const Call& call, ProcessSpec spec) {
  spec.input = InputMode::Null;
  spec.output = OutputMode::Capture;
  spec.error = OutputMode::Capture;
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call.label, ran.error());
  return done_external(call.vm, lossy_utf8(ran->output));
}

Status run_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  return run_captured(call, shell_spec(call.text[0]));
}

// RunArgs: a list of strings, the program first; no shell is involved.
Status run_args(Call& call) {
  const Value& list = call.args[0];
  if (!list.is_object()) {
    return op_failed(call.label, fmt::format("expected a list, got {}", debug_value(list)));
  }
  Result<std::vector<Value>> items = call.vm.as_list(list.as_object());
  if (!items.ok()) return op_failed(call.label, items.error());
  if (items->empty()) return op_failed(call.label, "empty argument list");
  ProcessSpec spec;
  spec.argv.reserve(items->size());
  for (const Value& item : *items) {
    Result<Str> arg = VM::as_strv(item, call.label);
    if (!arg.ok()) return arg.take_error();
    // Refused here already, in argument order, before a later element fails.
    if (has_nul(arg->view())) return op_failed(call.label, os_error_text(EINVAL));
    spec.argv.emplace_back(arg->view());
  }
  return run_captured(call, std::move(spec));
}

// Shell: the streams are shared; the result is the exit code, or -1 when a
// signal ended the shell.
Status shell_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  ProcessSpec spec = shell_spec(call.text[0]);
  spec.input = InputMode::Inherit;
  spec.output = OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  // What the program printed so far must come out before the shell's output.
  std::fflush(stdout);
  std::fflush(stderr);
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call.label, ran.error());
  return done(call.vm, Value::number(ran->exit_code));
}

[[noreturn]] void exit_now(double code) {
  // Output already printed is flushed; nothing else runs.
  std::fflush(nullptr);
  std::_Exit(exit_status_of(code));
}

Status exit_op(Call& call) {
  Result<double> code = VM::as_num(call.args[0], call.label);
  if (!code.ok()) return code.take_error();
  exit_now(*code);
}

// --- HTTP ----------------------------------------------------------------------

// Runs the transfer, checking every redirect target with the same URL check
// as the URL itself, and pushes the response body after its payload check.
Status curl_response(Call& call, const CurlRequest& request) {
  Result<std::string> body = run_curl_request(request, url_passes);
  if (!body.ok()) return body.take_error();
  ORX_TRY(payload_passes(*body));
  return done_external(call.vm, *body);
}

// The URL and bodies go to curl exactly as passed, not normalised.
Status http_op(Call& call) {
  size_t count = kLaunchOps[static_cast<size_t>(call.op)].arity.count;
  ORX_TRY(take_texts(call, count));
  const std::string& url = call.text[0];
  ORX_TRY(url_passes(url));
  switch (call.op) {
    case Op::Get:
      return curl_response(call, curl_get(url));
    case Op::Post:
      ORX_TRY(payload_passes(call.text[1]));
      return curl_response(call, curl_post(url, call.text[1]));
    case Op::Put:
      ORX_TRY(payload_passes(call.text[1]));
      return curl_response(call, curl_put(url, call.text[1]));
    case Op::Download: {
      ORX_TRY(path_passes(call.text[1]));
      // The downloaded data goes into the file and is not examined.
      Result<std::string> ran = run_curl_request(curl_download(url, call.text[1]), url_passes);
      if (!ran.ok()) return ran.take_error();
      return done(call.vm, Value());
    }
    case Op::Upload:
      ORX_TRY(path_passes(call.text[1]));
      return curl_response(call, curl_upload(url, call.text[1]));
    default: {  // Request (url, method, body); an empty body is not sent
      const std::string& body = call.text[2];
      if (!body.empty()) ORX_TRY(payload_passes(body));
      Result<CurlRequest> request = curl_request(url, call.text[1], body);
      if (!request.ok()) return request.take_error();
      return curl_response(call, *request);
    }
  }
}

Status dispatch(Call& call) {
  switch (call.op) {
    case Op::Move:
    case Op::Copy:
    case Op::Rename:
      return two_paths(call);
    case Op::Delete:
    case Op::DeleteDir:
    case Op::MakeDir:
    case Op::SetCurrentDirectory:
      return one_path(call);
    case Op::WriteFile:
    case Op::AppendFile:
      return write_op(call);
    case Op::ReadFile:
      return read_op(call);
    case Op::GetCurrentDirectory: {
      Result<std::string> cwd = current_directory();
      if (!cwd.ok()) return op_failed(call.label, cwd.error());
      return done_text(call.vm, lossy_utf8(*cwd));
    }
    case Op::Exists:
    case Op::IsFile:
    case Op::IsDir:
      return probe_op(call);
    case Op::ListDir:
      return list_dir(call);
    case Op::FileSize:
      return file_size(call);
    case Op::AbsolutePath:
      return absolute_path(call);
    case Op::BaseName:
    case Op::DirName:
    case Op::Extension:
    case Op::JoinPath:
      return path_text(call);
    case Op::HomeDir:
      return done_text(call.vm, lossy_utf8(first_env({"HOME", "USERPROFILE"}).value_or("")));
    case Op::TempDir:
      return done_text(call.vm,
                       lossy_utf8(env_get("TMPDIR").value_or(user_temp_dir().value_or("/tmp"))));
    case Op::GetEnv:
      return get_env(call);
    case Op::SetEnv:
      return set_env(call);
    case Op::GetArgs:
      return get_args(call);
    case Op::Platform:
      return done_text(call.vm, platform_name());
    case Op::Hostname:
      return done_text(call.vm, hostname());
    case Op::Username:
      return done_text(call.vm,
                       lossy_utf8(first_env({"USER", "USERNAME", "LOGNAME"}).value_or("")));
    case Op::ProcessId:
      return done(call.vm, Value::number(static_cast<double>(process_id())));
    case Op::Run:
      return run_op(call);
    case Op::RunArgs:
      return run_args(call);
    case Op::Shell:
      return shell_op(call);
    case Op::Exit:
      return exit_op(call);
    case Op::Get:
    case Op::Post:
    case Op::Put:
    case Op::Download:
    case Op::Upload:
    case Op::Request:
      return http_op(call);
  }
  return fail(fmt::format("LaunchControl: unknown op {}", static_cast<unsigned>(call.op)));
}

}  // namespace

Status VM::execute_launchop(uint32_t op) {
  SecurityEngine::global();
  if (op >= std::size(kLaunchOps)) [[unlikely]]
    return fail(fmt::format("LaunchControl: unknown op {}", op));
  Result<std::vector<Value>> args = pop_args(kLaunchOps[op].arity.count);
  if (!args.ok()) return args.take_error();
  Op kind = static_cast<Op>(op);
  Call call{*this, kind, label_of(kind), std::move(args).value(), {}};
  return dispatch(call);
}
