// LaunchControl: the file system, paths, the environment, child processes
// and HTTP through curl. Each handler converts its arguments in argument
// order, has its row's checks run (always on the normalised texts), performs
// the operation and sets one result; a failure names the operation.
#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "host_call.h"
#include "http.h"
#include "output.h"
#include "platform.h"
#include "text.h"

namespace {

// ---------------------------------------------------------------------------
// Failures

[[gnu::cold]] Error op_failed(const HostCall& call, std::string_view reason) {
  return fail(fmt::format("{}: {}", call.label(), reason));
}

// The system's failure under the operation's label (Vacuum stays the result).
Status done_or(const HostCall& call, const Status& status) {
  if (!status.ok()) return op_failed(call, status.error());
  return ok_status();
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

std::string hostname() {
  if (auto name = first_env({"HOSTNAME", "COMPUTERNAME"})) return lossy_utf8(*name);
  if (std::optional<std::string> name = system_hostname()) return lossy_utf8(*name);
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

// Run and RunArgs: input from nothing, standard output captured; the result
// is the standard output, whatever the exit status. Standard error is not
// returned, so it goes to /dev/null rather than into memory (a child that
// floods it would otherwise fill the memory).
Status run_captured(HostCall& call, ProcessSpec spec) {
  spec.input = InputMode::Null;
  spec.output = OutputMode::Capture;
  spec.error = OutputMode::Null;
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call, ran.error());
  call.set_external(Str(lossy_utf8(ran->output)));
  return ok_status();
}

[[noreturn]] void exit_now(double code) {
  // Output already printed is flushed; nothing else runs. A run whose
  // output was lost does not end with status 0, whatever it asks for.
  int status = exit_status_of(code);
  if (Status flushed = flush_output(); !flushed.ok()) {
    std::fputs(fmt::format("[Orrinvex] LaunchControl.Exit: could not write standard output: {}\n",
                           flushed.error())
                   .c_str(),
               stderr);
  }
  if ((status & 0xff) == 0 && output_loss().count > 0) status = 1;
  std::fflush(nullptr);
  std::_Exit(status);
}

// The one argument of RunArgs and Exec: a list of strings, the program first.
constexpr ListMessages kArgumentList = {
    "LaunchControl.RunArgs: expected a list, got {}",
    "LaunchControl.RunArgs: bad heap idx {}",
    "LaunchControl.RunArgs: expected a list",
};
constexpr ListMessages kExecList = {
    "LaunchControl.Exec: expected a list, got {}",
    "LaunchControl.Exec: bad heap idx {}",
    "LaunchControl.Exec: expected a list",
};

// The child of a list of strings, run without a shell: element 0 names the
// program (found through the search path), the others are its arguments as
// they are.
Result<ProcessSpec> argument_spec(HostCall& call, std::span<const Value> items) {
  ProcessSpec spec;
  spec.argv.reserve(items.size());
  for (const Value& item : items) {
    std::string_view arg = call.text_of(item);
    ORX_TRY(call.status());
    // Refused here already, in argument order, before a later element fails.
    if (has_nul(arg)) return op_failed(call, os_error_text(EINVAL));
    spec.argv.emplace_back(arg);
  }
  return spec;
}

// ---------------------------------------------------------------------------
// HTTP

// Runs the transfer, every redirect target passing the URL check the URL
// itself passed, and sets the response body once it passes the row's checks
// of received data. The URL and bodies go to curl exactly as passed, not
// normalised.
Status curl_response(HostCall& call, const CurlRequest& request) {
  ORX_TRY_LET(body, run_curl_request(request, [&call](std::string_view target) {
                return call.screen_text(RuleList::Url, target);
              }));
  return call.set_received(Str(body));
}

}  // namespace

namespace host_ops {

// --- file system -------------------------------------------------------------

// Move and Rename: one rename of the system (reported as Move for both).
Status launch_move(HostCall& call) {
  std::string_view from = call.text(0);
  std::string_view to = call.text(1);
  ORX_TRY(call.screen());
  return done_or(call, rename_path(std::string(from), std::string(to)));
}

Status launch_copy(HostCall& call) {
  std::string_view from = call.text(0);
  std::string_view to = call.text(1);
  ORX_TRY(call.screen());
  return done_or(call, copy_file(std::string(from), std::string(to)));
}

Status launch_delete(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  return done_or(call, remove_file(std::string(path)));
}

Status launch_delete_dir(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  return done_or(call, remove_tree(std::string(path)));
}

Status launch_make_dir(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  return done_or(call, make_dirs(std::string(path)));
}

Status launch_set_current_directory(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  return done_or(call, change_directory(std::string(path)));
}

// WriteFile and AppendFile write the content as given, not in its
// normalised form.
Status launch_write_file(HostCall& call) {
  std::string_view path = call.text(0);
  std::string_view content = call.text(1);
  ORX_TRY(call.screen());
  return done_or(call, write_file(std::string(path), content, WriteMode::Truncate));
}

Status launch_append_file(HostCall& call) {
  std::string_view path = call.text(0);
  std::string_view content = call.text(1);
  ORX_TRY(call.screen());
  return done_or(call, write_file(std::string(path), content, WriteMode::Append));
}

Status launch_read_file(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  StrSink sink;
  Status read = read_file(std::string(path), sink);
  if (!read.ok()) return op_failed(call, read.error());
  Str content = std::move(sink.text);
  // The contents' form is checked by the normalising scan itself.
  std::optional<std::string> canonical = normalize_if_utf8(content.view());
  if (!canonical) return op_failed(call, "stream did not contain valid UTF-8");
  return call.set_received(std::move(content), *canonical);
}

Status launch_get_current_directory(HostCall& call) {
  Result<std::string> cwd = current_directory();
  if (!cwd.ok()) return op_failed(call, cwd.error());
  call.set_text(lossy_utf8(*cwd));
  return ok_status();
}

// Exists, IsFile and IsDir never fail: any error is false.
Status launch_exists(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  call.set_boolean(path_kind(path).has_value());
  return ok_status();
}

Status launch_is_file(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  call.set_boolean(path_kind(path) == FileKind::Regular);
  return ok_status();
}

Status launch_is_dir(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  call.set_boolean(path_kind(path) == FileKind::Directory);
  return ok_status();
}

Status launch_list_dir(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  Result<std::vector<std::string>> entries = list_directory(std::string(path));
  if (!entries.ok()) return op_failed(call, entries.error());
  std::vector<Value> names;
  names.reserve(entries->size());
  for (const std::string& name : *entries) names.push_back(Value::string(lossy_utf8(name)));
  call.set_list(names);
  return ok_status();
}

Status launch_file_size(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  Result<FileInfo> info = file_info(std::string(path));
  if (!info.ok()) return op_failed(call, info.error());
  call.set_number(static_cast<double>(info->size));
  return ok_status();
}

// The canonical path, or the argument unchanged when there is none.
Status launch_absolute_path(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  Result<std::string> canonical = canonical_path(std::string(path));
  if (canonical.ok()) {
    call.set_text(lossy_utf8(*canonical));
  } else {
    call.set(call.value(0));
  }
  return ok_status();
}

// BaseName, DirName, Extension and JoinPath work on the text alone and
// never fail.
Status launch_base_name(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  call.set_text(base_name(path));
  return ok_status();
}

Status launch_dir_name(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  call.set_text(dir_name(path));
  return ok_status();
}

Status launch_extension(HostCall& call) {
  std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  call.set_text(extension(path));
  return ok_status();
}

Status launch_join_path(HostCall& call) {
  std::string_view a = call.text(0);
  std::string_view b = call.text(1);
  ORX_TRY(call.screen());
  call.set_text(join_path(a, b));
  return ok_status();
}

// --- environment and process information ---------------------------------------

Status launch_home_dir(HostCall& call) {
  call.set_text(lossy_utf8(first_env({"HOME", "USERPROFILE"}).value_or("")));
  return ok_status();
}

Status launch_temp_dir(HostCall& call) {
  call.set_text(lossy_utf8(env_get("TMPDIR").value_or(user_temp_dir().value_or("/tmp"))));
  return ok_status();
}

Status launch_get_env(HostCall& call) {
  std::string_view name = call.text(0);
  ORX_TRY(call.screen());
  // Names the system cannot hold are unset.
  std::optional<std::string> value = env_get(std::string(name));
  if (!value || !is_valid_utf8(*value)) value = std::string();
  call.set_external(Str(*value));
  return ok_status();
}

Status launch_set_env(HostCall& call) {
  std::string_view name = call.text(0);
  std::string_view value = call.text(1);
  ORX_TRY(call.screen());
  Status set = env_set(std::string(name), std::string(value));
  if (!set.ok()) return op_failed(call, set.error());
  return ok_status();
}

Status launch_get_args(HostCall& call) {
  std::vector<Value> items;
  for (const std::string& arg : process_arguments())
    items.push_back(Value::string(lossy_utf8(arg)));
  call.set_list(items);
  return ok_status();
}

Status launch_platform(HostCall& call) {
  call.set_text(platform_name());
  return ok_status();
}

Status launch_hostname(HostCall& call) {
  call.set_text(hostname());
  return ok_status();
}

Status launch_username(HostCall& call) {
  call.set_text(lossy_utf8(first_env({"USER", "USERNAME", "LOGNAME"}).value_or("")));
  return ok_status();
}

Status launch_process_id(HostCall& call) {
  call.set_number(static_cast<double>(process_id()));
  return ok_status();
}

// --- processes -------------------------------------------------------------------

Status launch_run(HostCall& call) {
  std::string_view command = call.text(0);
  ORX_TRY(call.screen());
  return run_captured(call, shell_spec(command));
}

// RunArgs: no shell is involved; element 0 names the program.
Status launch_run_args(HostCall& call) {
  std::span<const Value> items = call.list(0, kArgumentList);
  ORX_TRY(call.screen());
  if (items.empty()) return op_failed(call, "empty argument list");
  ORX_TRY_LET(spec, argument_spec(call, items));
  return run_captured(call, std::move(spec));
}

// Shell: the streams are shared; the result is the exit code, or -1 when a
// signal ended the shell.
Status launch_shell(HostCall& call) {
  std::string_view command = call.text(0);
  ORX_TRY(call.screen());
  ProcessSpec spec = shell_spec(command);
  spec.input = InputMode::Inherit;
  spec.output = OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  // What the program printed so far must come out before the shell's
  // output; output that cannot is an error here as in transmit.
  if (Status flushed = flush_output(); !flushed.ok()) {
    return op_failed(call, "cannot write standard output: " + flushed.error());
  }
  std::fflush(stderr);
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call, ran.error());
  call.set_number(ran->exit_code);
  return ok_status();
}

Status launch_exit(HostCall& call) {
  double code = call.number(0);
  ORX_TRY(call.screen());
  exit_now(code);
}

// Exec: RunArgs' argument list and start; the exit status and both output
// streams come back, as {"err": ..., "out": ..., "status": ...}.
Status launch_exec(HostCall& call) {
  std::span<const Value> items = call.list(0, kExecList);
  ORX_TRY(call.screen());
  if (items.empty()) return op_failed(call, "empty argument list");
  ORX_TRY_LET(spec, argument_spec(call, items));
  spec.input = InputMode::Null;
  spec.output = OutputMode::Capture;
  spec.error = OutputMode::Capture;
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call, ran.error());
  static constexpr std::string_view kKeys[] = {"status", "out", "err"};
  call.keep(Value::number(ran->exit_code));
  call.keep(Value::string(lossy_utf8(ran->output)));
  call.keep(Value::string(lossy_utf8(ran->error)));
  call.keep_dict(kKeys);
  call.set_last_kept();
  return ok_status();
}

// --- standard streams and arguments ------------------------------------------------

// The display form and a line feed on standard error, in one write.
Status launch_print_err(HostCall& call) {
  std::string line = call.display(0);
  ORX_TRY(call.screen());
  line += '\n';
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
    return op_failed(call, os_error_text(errno != 0 ? errno : EIO));
  }
  return ok_status();
}

// What the program printed so far goes out now, even to a file or a pipe;
// output that cannot is lost as in transmit, and the run does not end as a
// success.
Status launch_flush(HostCall& call) {
  if (Status flushed = flush_output(); !flushed.ok()) return op_failed(call, flushed.error());
  return ok_status();
}

// The next line of standard input, from outside the program; Vacuum at the
// end of the input.
Status launch_read_line(HostCall& call) {
  Result<std::optional<std::string>> line = read_input_line();
  if (!line.ok()) return op_failed(call, line.error());
  if (*line) call.set_external(Str(lossy_utf8(**line)));
  return ok_status();
}

// The program's own arguments, whether it runs from source or compiled.
Status launch_args(HostCall& call) {
  std::vector<Value> items;
  for (const std::string& arg : program_arguments())
    items.push_back(Value::string(lossy_utf8(arg)));
  call.set_list(items);
  return ok_status();
}

// --- HTTP --------------------------------------------------------------------------

Status launch_get(HostCall& call) {
  std::string_view url = call.text(0);
  ORX_TRY(call.screen());
  return curl_response(call, curl_get(std::string(url)));
}

Status launch_post(HostCall& call) {
  std::string_view url = call.text(0);
  std::string_view body = call.text(1);
  ORX_TRY(call.screen());
  return curl_response(call, curl_post(std::string(url), std::string(body)));
}

Status launch_put(HostCall& call) {
  std::string_view url = call.text(0);
  std::string_view body = call.text(1);
  ORX_TRY(call.screen());
  return curl_response(call, curl_put(std::string(url), std::string(body)));
}

// The downloaded data goes into the file and is not examined.
Status launch_download(HostCall& call) {
  std::string_view url = call.text(0);
  std::string_view path = call.text(1);
  ORX_TRY(call.screen());
  ORX_TRY_LET(ran, run_curl_request(curl_download(std::string(url), std::string(path)),
                                    [&call](std::string_view target) {
                                      return call.screen_text(RuleList::Url, target);
                                    }));
  return ok_status();
}

Status launch_upload(HostCall& call) {
  std::string_view url = call.text(0);
  std::string_view path = call.text(1);
  ORX_TRY(call.screen());
  return curl_response(call, curl_upload(std::string(url), std::string(path)));
}

// Request (url, method, body): an empty body is not sent (and its check, on
// the empty text, passes).
Status launch_request(HostCall& call) {
  std::string_view url = call.text(0);
  std::string_view method = call.text(1);
  std::string_view body = call.text(2);
  ORX_TRY(call.screen());
  ORX_TRY_LET(request, curl_request(std::string(url), std::string(method), std::string(body)));
  return curl_response(call, request);
}

}  // namespace host_ops
