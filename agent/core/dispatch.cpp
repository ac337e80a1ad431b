/*
 * Picks a handler from the request's "operation" and "method" strings and turns its Outcome into
 * one reply line. Filesystem methods split three ways: "installDirectory" gets only the context,
 * names starting with "handle-" work on an open descriptor, and the rest take a path. Routing
 * writes nothing itself: refusals and handler failures come back as an Outcome, which
 * finishRequest then sends before it unregisters the id.
 */
#include "core/dispatch.hpp"

#include <array>
#include <utility>

#include "core/output_writer.hpp"
#include "fs/file_handle_table.hpp"
#include "fs/fs_methods.hpp"
#include "git/run_git.hpp"

namespace korvel {
namespace {

using PathMethod = Outcome (*)(RequestContext&, const std::string&);
using HandleMethod = Outcome (*)(RequestContext&, int);

struct PathRoute {
  std::string_view name;
  PathMethod run;
};
struct HandleRoute {
  std::string_view name;
  HandleMethod run;
};

// Searched only after the "handle-" test, so an entry here whose name began with that prefix would
// never be reached.
constexpr std::array kPathRoutes{
    PathRoute{"readFile", fs::readFile}, PathRoute{"writeFile", fs::writeFile}, PathRoute{"stat", fs::stat},
    PathRoute{"lstat", fs::lstat},       PathRoute{"realpath", fs::realpath},   PathRoute{"mkdir", fs::mkdir},
    PathRoute{"readdir", fs::readdir},   PathRoute{"rm", fs::rm},               PathRoute{"rename", fs::rename},
    PathRoute{"copyFile", fs::copyFile}, PathRoute{"mkdtemp", fs::mkdtemp},     PathRoute{"open", fs::open},
};

// Names are compared whole, prefix included. "handle-close" has no entry because it is answered
// before the search, while no use of the handle is held.
constexpr std::array kHandleRoutes{
    HandleRoute{"handle-readFile", fs::handleReadFile},
    HandleRoute{"handle-stat", fs::handleStat},
    HandleRoute{"handle-sync", fs::handleSync},
    HandleRoute{"handle-writeFile", fs::handleWriteFile},
};

constexpr std::string_view kHandlePrefix = "handle-";

Outcome dispatchHandleMethod(RequestContext& ctx, std::string_view method) {
  auto id = unsignedMember(ctx.request, "handle");
  if (!id) return fail(invalidArgument("Invalid file handle"));
  auto& table = *ctx.fileHandles;
  if (method == "handle-close") {
    if (!table.close(*id)) return fail(invalidArgument("Closed file handle"));
    return Reply(nullptr);
  }
  const HandleRoute* route = nullptr;
  for (const auto& candidate : kHandleRoutes)
    if (candidate.name == method) route = &candidate;
  // contains only chooses the message here. It reserves nothing, so the handle can still be closed
  // before use below, whose result is therefore tested again.
  if (route == nullptr)
    return fail(invalidArgument(table.contains(*id) ? "Unsupported file handle operation" : "Closed file handle"));
  // The handle's lock stays held while the method runs and is released
  // before the reply is written.
  auto use = table.use(*id);
  if (!use) return fail(invalidArgument("Closed file handle"));
  return route->run(ctx, use.fd());
}

Outcome dispatchFs(RequestContext& ctx) {
  auto method = readStringArgument(ctx.request, "method");
  if (!method) return fail(std::move(method.error()));
  if (*method == "installDirectory") return fs::installDirectory(ctx);
  // substr clamps its count, so a name shorter than the prefix, such as "rm", simply compares
  // unequal.
  if (method->substr(0, kHandlePrefix.size()) == kHandlePrefix) return dispatchHandleMethod(ctx, *method);

  // The path is read before the name is looked up, so an unknown method without a valid "path"
  // reports the path error.
  auto path = readPathArgument(ctx.request, "path");
  if (!path) return fail(std::move(path.error()));
  for (const auto& route : kPathRoutes)
    if (route.name == *method) return route.run(ctx, *path);
  return fail(invalidArgument("Unsupported filesystem operation"));
}

}  // namespace

Outcome dispatchRequest(RequestContext& ctx) {
  const auto* operation = findMember(ctx.request, "operation");
  if (operation != nullptr && operation->is_string()) {
    if (operation->get_string() == "fs") return dispatchFs(ctx);
    if (operation->get_string() == "git") return git::runGit(ctx);
  }
  return fail(invalidArgument("Unsupported agent operation"));
}

void sendError(std::uint64_t id, const AgentError& error) {
  Reply reply = Reply::object();
  reply.set("code", error.code)
      .set("id", Reply::unsignedInteger(id))
      .set("kind", "error")
      .set("message", error.message);
  OutputWriter::instance().writeLine(std::move(reply));
}

void sendResult(std::uint64_t id, Reply value) {
  Reply reply = Reply::object();
  reply.set("id", Reply::unsignedInteger(id)).set("kind", "result").set("value", std::move(value));
  // The value has been moved away by now, but the substitute error needs only the id and a short
  // fixed text.
  if (OutputWriter::instance().writeLine(std::move(reply)) == WriteStatus::tooLarge)
    sendError(id, invalidArgument(kReplyTooLarge));
}

void finishRequest(RequestContext& ctx, Outcome outcome) {
  if (outcome)
    sendResult(ctx.id, std::move(*outcome));
  else
    sendError(ctx.id, outcome.error());
  // Comes last, so the id stays registered until its reply has been passed to the writer, on
  // success and error alike.
  ctx.activeRequests->unregister(ctx.id);
}

}  // namespace korvel
