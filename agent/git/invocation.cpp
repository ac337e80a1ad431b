#include "git/invocation.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string_view>


extern char** environ;

namespace korvel::git {
namespace {

// git must never wait for a person: no editor, no pager, no prompt, and
// messages in the C locale so that the host can read them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFixedEnvironment{{
    {"GIT_EDITOR", "true"},
    {"GIT_PAGER", "cat"},
    {"GIT_SEQUENCE_EDITOR", "true"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"LANG", "C"},
    {"LC_ALL", "C"},
    {"PAGER", "cat"},
}};

constexpr std::array<std::string_view, 5> kFixedArguments{"git", "-c", "color.ui=false", "-c",
                                                          "core.quotepath=false"};

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Replaces every inherited entry of that name, so git never sees two.
void setVariable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  std::erase_if(environment, [name](const std::string& entry) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
  });
  std::string entry(name);
  entry += '=';
  entry += value;
  environment.push_back(std::move(entry));
}

Result<std::vector<std::string>> readArguments(const Request& request) {
  const auto* args = findMember(request, "args");
  if (args == nullptr || !args->is_array()) return fail(invalidArgument("Invalid Git arguments"));
  const auto& array = args->get_array();
  // Counted before any element is looked at.
  if (array.size() > kMaxGitArguments) return fail(invalidArgument("Too many Git arguments"));
  std::vector<std::string> arguments;
  arguments.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) return fail(invalidArgument("Invalid Git argument"));
    std::string_view text(element.get_string().data(), element.get_string().size());
    // The argument vector is NUL-terminated C strings; a NUL would cut it.
    if (text.find('\0') != std::string_view::npos) return fail(invalidArgument("Invalid Git argument"));
    arguments.emplace_back(text);
  }
  return arguments;
}

// Only a non-negative integer is checked against the range; every other
// form silently means the default.
Result<std::uint64_t> readOutputLimit(const Request& request) {
  auto limit = unsignedMember(request, "maxOutputBytes");
  if (!limit) return kMaxOutputLimit;
  if (*limit < kMinOutputLimit || *limit > kMaxOutputLimit) return fail(invalidArgument("Invalid output limit"));
  return *limit;
}

// The duplicate shares the handle's file position, so git's output lands
// where the handle stands and moves it on. It is made under the table lock
// so that a concurrent "handle-close" cannot free the number in between; a
// method running on the same handle (a read of a FIFO, say) does not hold it
// up.
Result<UniqueFd> duplicateOutputFile(FileHandleTable& handles, std::uint64_t id) {
  auto duplicate = handles.withDescriptor(id, [](int fd) -> Result<UniqueFd> {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return fail(fromSystemError(errno));
    return copy;
  });
  if (!duplicate) return fail(invalidArgument("Invalid output file"));
  return std::move(*duplicate);
}

}  // namespace

Result<std::optional<ByteBuffer>> readStdinArgument(const Request& request) {
  return readOptionalBase64Argument(request, "stdin");
}

Result<GitInvocation> prepareGitInvocation(const Request& request, FileHandleTable& handles, const CancelFlag& cancel,
                                           const InputReader& readInput) {
  GitInvocation invocation;

  auto arguments = readArguments(request);
  if (!arguments) return fail(std::move(arguments.error()));

  auto limit = readOutputLimit(request);
  if (!limit) return fail(std::move(limit.error()));
  invocation.outputLimit = *limit;

  invocation.argv.reserve(kFixedArguments.size() + arguments->size());
  invocation.argv.assign(kFixedArguments.begin(), kFixedArguments.end());
  for (auto& argument : *arguments) invocation.argv.push_back(std::move(argument));

  auto cwd = readPathArgument(request, "cwd");
  if (!cwd) return fail(std::move(cwd.error()));
  invocation.workingDirectory = std::move(*cwd);

  invocation.environment = inheritedEnvironment();
  for (const auto& [name, value] : kFixedEnvironment) setVariable(invocation.environment, name, value);

  // The process settings (own process group, pipes for standard input and
  // standard error) are fixed by the supervisor for every run.

  auto indexFile = readOptionalPathArgument(request, "indexFile");
  if (!indexFile) return fail(std::move(indexFile.error()));
  if (*indexFile) setVariable(invocation.environment, "GIT_INDEX_FILE", **indexFile);

  // Any value but null counts, false and "" included: the host must never
  // be able to choose the credentials or the program that runs.
  if (findMember(request, "httpAuthentication") != nullptr || findMember(request, "executable") != nullptr)
    return fail(invalidArgument("Remote credential and executable overrides are forbidden"));

  if (auto handle = unsignedMember(request, "stdoutFile")) {
    auto duplicate = duplicateOutputFile(handles, *handle);
    if (!duplicate) return fail(std::move(duplicate.error()));
    invocation.stdoutFile = std::move(*duplicate);
  }

  if (cancel.isSet()) return fail(aborted());

  auto input = readInput(request);
  if (!input) return fail(std::move(input.error()));
  if (*input) invocation.stdinBytes = std::move(**input);

  invocation.progress = readFlagArgument(request, "progress");
  // Decoding a large input takes a while, and a cancel that came meanwhile
  // must keep git from starting at all.
  if (cancel.isSet()) return fail(aborted());
  return invocation;
}

}  // namespace korvel::git
