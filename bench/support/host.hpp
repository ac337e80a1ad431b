#pragma once
// What the benchmark programs share: the agent driven over pipes as a host
// drives it, OpenSSH's sftp peer and child processes with piped streams
// (what differs between the systems is in system.hpp). Kept out of the
// measured paths' way: large writes, memchr over a reused buffer, no JSON
// parse unless asked for.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory/byte_buffer.hpp"
#include "core/sys/unique_fd.hpp"

namespace korvel::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what);

double millisecondsSince(Clock::time_point start);
// Nearest-rank percentile, p from 0 to 1; values is taken by copy to sort.
double percentile(std::vector<double> values, double p);

// write(2) until every byte is gone; dies on failure.
void writeAll(int fd, std::string_view bytes);

// Starts a program with pipes on its three streams; the caller keeps our
// ends. env null means this process's environment.
pid_t spawnWithPipes(const char* program, std::vector<std::string> argv, const std::string& cwd, UniqueFd& in,
                     UniqueFd& out, UniqueFd& err, char** env = nullptr);

// A directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// n bytes of a fixed pseudo-random sequence: incompressible, the same in
// every run.
ByteBuffer randomBytes(std::size_t n, std::uint64_t seed = 42);
void writeFile(const std::string& path, const void* data, std::size_t n);

// A repository with one commit holding `files` small files (none: an empty
// commit), removed at the end.
class Repository {
 public:
  explicit Repository(int files = 0);
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The agent of this build (or the one KORVEL_BENCH_AGENT names), started
// with 1 MiB pipes as a host that sizes its pipes would start it; the hello
// line has been read when the constructor returns. The destructor ends its
// input and waits for it.
class Agent {
 public:
  Agent();
  // The agent at path, whatever this build or KORVEL_BENCH_AGENT say.
  explicit Agent(std::string path);
  // A program that speaks the agent's protocol on its streams (korvel-session,
  // say) started with arguments; the first `lines` lines it writes are read
  // before the constructor returns, and the first of them is kept.
  Agent(std::string path, const std::vector<std::string>& arguments, int lines);
  const std::string& firstLine() const { return firstLine_; }
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return in_.get(); }
  int output() const { return out_.get(); }

  void send(std::string_view bytes) { writeAll(in_.get(), bytes); }
  // The next line, without its line feed; valid until the next call.
  std::string_view readLine();
  std::uint64_t nextId() { return id_++; }
  // Ends the agent's input and waits for it to exit; true when it exited 0.
  bool finish();

 private:
  pid_t pid_ = -1;
  UniqueFd in_, out_;
  // Reused across replies and never zero-filled, as a host's would be.
  std::vector<char, DefaultInitAllocator<char>> buffer_;
  std::size_t consumed_ = 0;
  std::uint64_t id_ = 1;
  std::string firstLine_;
  std::string name_;  // the program's file name, for what dies
};

// The start of an "fs" request line, up to and without the closing brace.
std::string fsRequest(std::uint64_t id, std::string_view method, std::string_view path);

// Runs one sftp batch (`sftp -b FILE -D sftp-server`: no ssh, no network,
// one process pair per batch) with the batch file in dir; dies when sftp
// fails.
void runSftp(const std::string& dir, const std::string& batch);

}  // namespace korvel::bench
