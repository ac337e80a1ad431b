#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/wire/base64.hpp"

namespace korvel::bench::scale {

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double secondsSince(Clock::time_point start) { return millisecondsSince(start) / 1000.0; }

// ---- results ----

Results::Results(const std::string& path, int cores) : cores_(cores) {
  if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
  if (!path.empty() && file_ == nullptr) die("open " + path);
  std::printf("\n%d cores\n\n| case | in flight | agent | peer or floor | agent / peer | goal | met |\n"
              "|---|---|---|---|---|---|---|\n",
              cores_);
}

Results::~Results() {
  if (file_ != nullptr) std::fclose(file_);
}

void Results::add(const Row& r) {
  char peer[32] = "-", ratio[32] = "-";
  if (r.peer >= 0) {
    std::snprintf(peer, sizeof peer, "%.4g", r.peer);
    std::snprintf(ratio, sizeof ratio, "%.3g", r.agent / r.peer);
  }
  const char* met = r.met < 0 ? "-" : r.met ? "yes" : "no";
  const char* goal = r.goal.empty() ? "-" : r.goal.c_str();
  std::printf("| %s | %d | %.4g %s | %s | %s | %s | %s |\n", r.what.c_str(), r.inFlight, r.agent, r.unit.c_str(),
              peer, ratio, goal, met);
  std::fflush(stdout);
  if (file_ != nullptr) {
    std::fprintf(file_, "%d\t%s\t%d\t%.6g\t%s\t%s\t%s\t%s\t%s\n", cores_, r.key.c_str(), r.inFlight, r.agent, peer,
                 r.unit.c_str(), ratio, goal, met);
    std::fflush(file_);
  }
}

// ---- replies, checked as they arrive ----

std::uint64_t ReplyReader::next(std::string_view tail) {
  constexpr std::string_view kHead = R"({"id":)";
  if (!ensure(kHead.size() + 1) || std::string_view(at(), kHead.size()) != kHead) fail("a reply", tail);
  begin_ += kHead.size();
  std::uint64_t id = 0;
  std::size_t digits = 0;
  for (;; ++digits) {
    if (!ensure(1)) fail("an id", tail);
    const char c = *at();
    if (c < '0' || c > '9') break;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
    ++begin_;
  }
  if (digits == 0) fail("an id", tail);
  for (std::size_t done = 0; done < tail.size();) {
    if (!ensure(1)) fail("the rest of the reply", tail);
    const std::size_t n = std::min(end_ - begin_, tail.size() - done);
    if (std::memcmp(at(), tail.data() + done, n) != 0) fail("the expected reply", tail.substr(done));
    begin_ += n;
    done += n;
  }
  return id;
}

bool ReplyReader::lineBuffered() const { return std::memchr(at(), '\n', end_ - begin_) != nullptr; }

bool ReplyReader::ensure(std::size_t n) {
  while (end_ - begin_ < n) {
    if (begin_ > 0 && buffer_.size() - end_ < (std::size_t{1} << 20)) {
      std::memmove(buffer_.data(), at(), end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

// Shows only what is buffered: waiting for more could wait for ever on an
// agent that has said all it will.
void ReplyReader::fail(const char* wanted, std::string_view expected) {
  std::string seen(at(), std::min<std::size_t>(300, end_ - begin_));
  std::fprintf(stderr, "scale: expected %s (%.80s...), got: %s\n", wanted, std::string(expected.substr(0, 80)).c_str(),
               seen.c_str());
  std::exit(1);
}

void IdCheck::see(std::uint64_t id) {
  if (id < first_ || id - first_ >= seen_.size() || seen_[id - first_]) die("unexpected reply id " + std::to_string(id));
  seen_[id - first_] = true;
}

void appendId(std::string& line, std::uint64_t id) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  line.append(digits, end);
}

// ---- fixture ----

Fixture::Fixture() {
  writeFile(big, data.data(), data.size());
  const std::string_view head = R"(,"kind":"result","value":")";
  readTail.reserve(head.size() + korvel::base64::encodedSize(kFileSize) + 3);
  readTail = head;
  readTail.resize(head.size() + korvel::base64::encodedSize(kFileSize));
  korvel::base64::encodeInto(data.data(), data.size(), readTail.data() + head.size());
  readTail += "\"}\n";
  base64 = std::string_view(readTail).substr(head.size(), korvel::base64::encodedSize(kFileSize));
  const std::string reply = R"({"id":1)" + readTail;
  writeFile(replyFile, reply.data(), reply.size());
  const std::string request = writeRequestHead(1, "/dev/null") + std::string(base64) + "\"}\n";
  writeFile(requestFile, request.data(), request.size());
}

std::string Fixture::writeRequestHead(std::uint64_t id, std::string_view path) {
  return fsRequest(id, "writeFile", path) + R"(,"data":")";
}

}  // namespace korvel::bench::scale
