// The line limit where the line feed lies beyond what the reader may hold:
// the reader must refuse the line, not hand over what it has as a line once
// its buffer is full.
#include "core/wire/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent_process.hpp"
#include "core/run/limits.hpp"
#include "core/run/unique_fd.hpp"

namespace korvel {
namespace {

constexpr std::string_view kRequest = R"({"kind":"request","id":1,"operation":"none"})";

// A file holding text, open for reading from its start.
UniqueFd inputOf(const test::TempDir& dir, const std::string& text) {
  test::writeTextFile(dir / "input", text);
  return UniqueFd(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(LineReader, ALineLongerThanTheReaderHoldsIsTooLong) {
  // 100 MiB of padding passes both the limit and the block the reader keeps
  // for the longest line, so the line feed is never in its buffer.
  const std::string padding(std::size_t{100} << 20, ' ');
  ASSERT_GT(kRequest.size() + padding.size(), kMaxLineBytes + (std::size_t{2} << 20));
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"line feed after the padding", std::string(kRequest) + padding + "\n" + std::string(kRequest) + "\n"},
      {"input ends after the padding", std::string(kRequest) + padding},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    UniqueFd fd = inputOf(dir, c.input);
    ASSERT_TRUE(fd) << c.name;
    LineReader reader(fd.get());
    std::string_view line;
    EXPECT_EQ(reader.next(line), LineReader::Status::tooLong) << c.name;
  }
}

}  // namespace
}  // namespace korvel
