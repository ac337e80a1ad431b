#pragma once
// What the cases of the scale benchmark share: the results table, the reader
// that checks each reply byte for byte as it arrives, and the fixture of a
// 64 MiB file with the request and reply texts made from it before any clock
// starts.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory/byte_buffer.hpp"
#include "support/host.hpp"

namespace korvel::bench::scale {

inline constexpr std::size_t kFileSize = std::size_t{64} << 20;

double median(std::vector<double> values);
double secondsSince(Clock::time_point start);

// ---- results ----

// One figure: the agent's, its peer's or floor's where it has one, and the
// goal it is held to where there is one.
struct Row {
  std::string key;          // machine-readable case name
  std::string what;         // the same for people
  int inFlight;
  double agent;
  double peer;              // < 0: none
  std::string unit;
  std::string goal;         // "" for none
  int met;                  // 1 met, 0 not met, -1 no goal
};

// Prints each row as a Markdown table row and appends it to the results
// file (tab-separated, after the number of cores), when there is one.
class Results {
 public:
  Results(const std::string& path, int cores);
  ~Results();
  Results(const Results&) = delete;
  Results& operator=(const Results&) = delete;
  void add(const Row& r);

 private:
  int cores_;
  std::FILE* file_ = nullptr;
};

// ---- replies, checked as they arrive ----

// Reads reply lines from fd. Each must be {"id":N followed by exactly the
// expected tail (line feed included); the tail of a 64 MiB "readFile" is
// 89 MB and is compared piece by piece, so no line is ever held whole.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd), buffer_(std::size_t{2} << 20) {}

  // The id of the next reply, whose tail must be `tail`; ends the program
  // otherwise.
  std::uint64_t next(std::string_view tail);

  // Whether a whole line is already buffered, so that reading it will not wait.
  bool lineBuffered() const;

 private:
  const char* at() const { return buffer_.data() + begin_; }
  // At least n unread bytes in the buffer; false at the end of input.
  bool ensure(std::size_t n);
  [[noreturn]] void fail(const char* wanted, std::string_view expected);

  int fd_;
  std::vector<char, DefaultInitAllocator<char>> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Every id of [first, first + count) exactly once.
class IdCheck {
 public:
  IdCheck(std::uint64_t first, std::size_t count) : first_(first), seen_(count, false) {}
  void see(std::uint64_t id);

 private:
  std::uint64_t first_;
  std::vector<bool> seen_;
};

void appendId(std::string& line, std::uint64_t id);

// ---- fixture ----

struct Fixture {
  TempDir dir{"korvel-scale"};
  std::string big = dir.path() + "/big";           // 64 MiB of random bytes
  std::string agentOut = dir.path() + "/agent-out";
  std::string sftpOut = dir.path() + "/sftp-out";
  std::string replyFile = dir.path() + "/reply";   // one "readFile" reply line
  std::string requestFile = dir.path() + "/request";  // one "writeFile" request line
  ByteBuffer data = randomBytes(kFileSize);
  // ,"kind":"result","value":"<Base64 of big>"}\n
  std::string readTail;
  std::string_view base64;
  std::string writeTail = R"(,"kind":"result","value":null})"
                          "\n";

  Fixture();
  static std::string writeRequestHead(std::uint64_t id, std::string_view path);
};

}  // namespace korvel::bench::scale
