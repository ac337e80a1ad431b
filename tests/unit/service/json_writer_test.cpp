#include "core/wire/json_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "agent_process.hpp"
#include "core/wire/base64.hpp"
#include "core/wire/output_writer.hpp"
#include "service/reply_step.hpp"

namespace korvel {
namespace {

TEST(JsonWriter, EscapesExactlyTheProtocolSet) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    Reply value(c.text);
    EXPECT_EQ(json::toString(value), c.written);
    EXPECT_EQ(json::serializedSize(value), c.written.size());
  }
}

TEST(JsonWriter, WritesNumbersInTheirShortestForm) {
  struct Case {
    Reply value;
    std::string written;
  };
  const Case cases[] = {
      {Reply::unsignedInteger(0), "0"},
      {Reply::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Reply::signedInteger(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Reply::number(1700000000000.0), "1700000000000.0"},
      {Reply::number(1700000000.0 * 1000.0 + 123456789.0 / 1000000.0), "1700000000123.4568"},
      {Reply::number(0.1), "0.1"},
      {Reply::number(-0.0), "-0.0"},
      {Reply::number(std::nan("")), "null"},
      {Reply::number(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::toString(c.value), c.written);
    EXPECT_EQ(json::serializedSize(c.value), c.written.size());
  }
}

TEST(JsonWriter, SortsKeysBytewiseAtEveryDepth) {
  Reply inner = Reply::object();
  inner.set("b", true).set("a", false);
  Reply list = Reply::array();
  list.push(std::move(inner)).push(nullptr);
  Reply outer = Reply::object();
  outer.set("kind", "x").set("\xC3\xA9", 1.5 > 1).set("id", Reply::unsignedInteger(1)).set("Z", "upper");
  outer.set("idx", std::move(list)).set("", "empty");
  std::string expected = R"({"":"empty","Z":"upper","id":1,"idx":[{"a":false,"b":true},null],"kind":"x","\xC3\xA9":true})";
  // The expected text above holds the escape sequence literally; build the real bytes.
  expected.replace(expected.find("\\xC3\\xA9"), 8, "\xC3\xA9");
  EXPECT_EQ(json::toString(std::move(outer)), expected);
}

// The writer sizes its buffer and the line limit check from serializedSize,
// so it must count what writing gives for containers too: brackets, commas,
// escaped keys and colons, at every depth.
TEST(JsonWriter, SizeIsTheWrittenLengthForArraysAndObjects) {
  const auto array = [](std::vector<Reply> elements) {
    Reply a = Reply::array();
    for (auto& e : elements) a.push(std::move(e));
    return a;
  };
  const auto object = [](std::vector<std::pair<std::string, Reply>> members) {
    Reply o = Reply::object();
    for (auto& [key, value] : members) o.set(key, std::move(value));
    return o;
  };
  const std::pair<const char*, Reply> cases[] = {
      {"empty array", Reply::array()},
      {"empty object", Reply::object()},
      {"one element", array({Reply(nullptr)})},
      {"scalars", array({Reply(true), Reply(false), Reply::unsignedInteger(12), Reply::signedInteger(-3),
                         Reply::number(0.5), Reply("t\\\t"), Reply::bytes(ByteBuffer{1, 2, 3, 4})})},
      {"one member", object({{"a", Reply(nullptr)}})},
      {"keys to escape", object({{"q\"", Reply(1 > 0)}, {std::string("\0\n", 2), Reply("\x01")}, {"", Reply("")}})},
      {"nested", object({{"list", array({Reply::array(), Reply::object(), array({object({{"k", array({})}})})})},
                         {"id", Reply::unsignedInteger(7)},
                         {"value", object({{"deep", object({{"b", Reply::bytes(ByteBuffer(5, 9))}})}})}})},
  };
  for (const auto& [name, value] : cases)
    EXPECT_EQ(json::serializedSize(value), json::toString(value).size()) << name << ": " << json::toString(value);
}

TEST(JsonWriter, StreamsBytesAsBase64) {
  ByteBuffer bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  Reply value = Reply::bytes(bytes);
  std::string text = json::toString(std::move(value));
  ASSERT_EQ(text.size(), base64::encodedSize(bytes.size()) + 2);
  auto decoded = base64::decode(std::string_view(text).substr(1, text.size() - 2));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == bytes);
  EXPECT_EQ(json::toString(Reply::bytes({})), "\"\"");
}

// Reads back what the writer put into a descriptor.
std::string drain(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

TEST(OutputWriter, WritesOneLineAndRefusesTextsOverTheLimit) {
  test::TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  OutputWriter writer(fd);
  Reply small = Reply::object();
  small.set("b", "x").set("a", Reply::unsignedInteger(1));
  EXPECT_EQ(writer.writeLine(std::move(small)), WriteStatus::written);
  // 17 million control characters escape to six bytes each: past 96 MiB.
  EXPECT_EQ(writer.writeLine(Reply(std::string(17000000, '\x01'))), WriteStatus::tooLarge);
  EXPECT_EQ(drain(fd), "{\"a\":1,\"b\":\"x\"}\n");
  ::close(fd);
}

// A reply too large for one line still answers the request: an error reply
// takes its place, so the host is never left waiting.
TEST(OutputWriter, OversizedResultBecomesAnErrorReply) {
  test::TempDir dir;
  int fd = ::open((dir / "stdout").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  Reply names = Reply::array();
  for (int i = 0; i < 100001; ++i) names.push(Reply(std::string(170, '\x02')));
  OutputWriter output(STDOUT_FILENO);
  sendResult(output, 7, std::move(names));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(drain(fd), R"({"code":"EINVAL","id":7,"kind":"error","message":"Reply exceeds the 96 MiB limit"})"
                       "\n");
  ::close(fd);
}

}  // namespace
}  // namespace korvel
