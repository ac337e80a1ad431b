#include "service/routing.hpp"

#include <array>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "fs/fs_methods.hpp"
#include "fs/watch.hpp"
#include "git/git_operation.hpp"
#include "service/reply_step.hpp"

namespace korvel {
namespace {

// The main argument of a method, decoded and checked before its handler
// runs: "path" as an absolute path, "handle" as the id of a handle, or
// nothing (the handler reads all its members itself).
enum class Shape { none, path, handle };

struct Call {
  RequestContext& ctx;
  const Request& request;
  std::string path;          // Shape::path
  std::uint64_t handle = 0;  // Shape::handle
};

struct Route {
  std::string_view operation;
  std::string_view method;  // empty: the operation has no methods
  Shape shape;
  Outcome (*run)(Call&);
};

constexpr std::string_view kHandlePrefix = "handle-";
constexpr std::string_view kClosedHandle = "Closed file handle";

// The handle methods run holding their handle's own lock, released before
// the reply is written, so a "handle-close" of it waits for them.
template <class Method>
Outcome withOpenHandle(Call& call, Method method) {
  auto outcome = call.ctx.fileHandles->withHandle(call.handle, method);
  if (!outcome) return fail(invalidArgument(kClosedHandle));
  return std::move(*outcome);
}

constexpr std::array kRoutes{
    Route{"fs", "readFile", Shape::path, [](Call& c) { return fs::readFile(c.path, c.ctx.services.largeBuffers()); }},
    Route{"fs", "writeFile", Shape::path, [](Call& c) { return fs::writeFile(c.ctx.request, c.ctx.dataInLine, c.path); }},
    Route{"fs", "stat", Shape::path, [](Call& c) { return fs::stat(c.path); }},
    Route{"fs", "lstat", Shape::path, [](Call& c) { return fs::lstat(c.path); }},
    Route{"fs", "realpath", Shape::path, [](Call& c) { return fs::realpath(c.path); }},
    Route{"fs", "mkdir", Shape::path, [](Call& c) { return fs::mkdir(c.request, c.path); }},
    Route{"fs", "readdir", Shape::path, [](Call& c) { return fs::readdir(c.request, c.path); }},
    Route{"fs", "rm", Shape::path, [](Call& c) { return fs::rm(c.request, c.path); }},
    Route{"fs", "rename", Shape::path, [](Call& c) { return fs::rename(c.request, c.path); }},
    Route{"fs", "copyFile", Shape::path, [](Call& c) { return fs::copyFile(c.request, c.path); }},
    Route{"fs", "mkdtemp", Shape::path, [](Call& c) { return fs::mkdtemp(*c.ctx.sequence, c.path); }},
    Route{"fs", "open", Shape::path,
          [](Call& c) { return fs::open(c.request, c.path, *c.ctx.fileHandles, *c.ctx.sequence); }},
    Route{"fs", "watch", Shape::path,
          [](Call& c) {
            auto sink = [&output = c.ctx.services.output(), id = c.ctx.id](const fs::WatchEvent& event) {
              sendChange(output, id, event.changes, event.overflow);
            };
            return fs::watch(c.request, c.path, *c.ctx.cancelFlag, sink);
          }},
    Route{"fs", "installDirectory", Shape::none, [](Call& c) { return fs::installDirectory(c.request); }},
    Route{"fs", "handle-readFile", Shape::handle,
          [](Call& c) {
            const fs::ReadRange range = fs::readRangeArguments(c.request);
            MemoryReservation reserved =
                fs::reserveHandleRead(*c.ctx.fileHandles, c.handle, range, c.ctx.services.largeBuffers());
            return withOpenHandle(c, [&](int fd) { return fs::handleReadFile(fd, range, std::move(reserved)); });
          }},
    Route{"fs", "handle-stat", Shape::handle,
          [](Call& c) { return withOpenHandle(c, [](int fd) { return fs::handleStat(fd); }); }},
    Route{"fs", "handle-sync", Shape::handle,
          [](Call& c) { return withOpenHandle(c, [](int fd) { return fs::handleSync(fd); }); }},
    Route{"fs", "handle-writeFile", Shape::handle,
          [](Call& c) { return withOpenHandle(c, [&c](int fd) { return fs::handleWriteFile(c.ctx.request, c.ctx.dataInLine, fd); }); }},
    Route{"fs", "handle-close", Shape::handle,
          [](Call& c) -> Outcome {
            if (!c.ctx.fileHandles->close(c.handle)) return fail(invalidArgument(kClosedHandle));
            return Reply(nullptr);
          }},
    Route{"git", "", Shape::none,
          [](Call& c) {
            auto progress = [&output = c.ctx.services.output(), id = c.ctx.id](const std::uint8_t* data,
                                                                               std::size_t size) {
              sendProgress(output, id, data, size);
            };
            return git::runGit(c.request, *c.ctx.cancelFlag, *c.ctx.fileHandles, progress);
          }},
};

const Route* findRoute(std::string_view operation, std::string_view method) {
  for (const auto& route : kRoutes)
    if (route.operation == operation && route.method == method) return &route;
  return nullptr;
}

// An unknown "fs" method is still checked as its name suggests, so that a
// bad path or handle is reported before the method is: the host sees the
// same error whichever of the two it got wrong.
Outcome unsupported(Call& call, Shape shape) {
  // Without waiting for a method that runs on the handle meanwhile.
  if (shape == Shape::handle)
    return fail(invalidArgument(call.ctx.fileHandles->contains(call.handle) ? "Unsupported file handle operation"
                                                                              : kClosedHandle));
  return fail(invalidArgument("Unsupported filesystem operation"));
}

}  // namespace

namespace {

Outcome dispatchUnguarded(RequestContext& ctx) {
  const auto* operation = findMember(ctx.request, "operation");
  if (operation == nullptr || !operation->is_string()) return fail(invalidArgument("Unsupported agent operation"));
  std::string_view name(operation->get_string().data(), operation->get_string().size());

  const Route* route = nullptr;
  Shape shape = Shape::none;
  if (name == "git") {
    route = findRoute(name, "");
    shape = route->shape;
  } else if (name == "fs") {
    auto method = readStringArgument(ctx.request, "method");
    if (!method) return fail(std::move(method.error()));
    route = findRoute(name, *method);
    if (route != nullptr)
      shape = route->shape;
    else
      shape = method->starts_with(kHandlePrefix) ? Shape::handle : Shape::path;
  } else {
    return fail(invalidArgument("Unsupported agent operation"));
  }

  Call call{ctx, ctx.request, {}, 0};
  if (shape == Shape::path) {
    auto path = readPathArgument(ctx.request, "path");
    if (!path) return fail(std::move(path.error()));
    call.path = std::move(*path);
  } else if (shape == Shape::handle) {
    auto id = unsignedMember(ctx.request, "handle");
    if (!id) return fail(invalidArgument("Invalid file handle"));
    call.handle = *id;
  }
  if (route == nullptr) return unsupported(call, shape);
  return route->run(call);
}

}  // namespace

Outcome dispatchRequest(RequestContext& ctx) {
  // Memory the system refuses (an address-space limit, an exhausted
  // machine) fails this request alone; its buffers are gone by now.
  try {
    return dispatchUnguarded(ctx);
  } catch (const std::bad_alloc&) {
    return fail(fromSystemError(ENOMEM));
  }
}

}  // namespace korvel
