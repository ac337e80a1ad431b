// "handle-readFile" with "offset" and "length": pieces read with pread(2)
// leave the descriptor's offset alone, a length caps a piece at 64 MiB,
// pieces in flight come back in any order, and each piece sees the file as
// it is when it is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>

#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

constexpr std::size_t kLimit = std::size_t{64} << 20;

class HandleRanges : public FsTest {
 protected:
  std::uint64_t openRead(const std::string& path) {
    auto value = resultOf(fsPath("open", path, {{"read", true}}));
    return value.is_number() ? value.to_number<std::uint64_t>() : 0;
  }
  boost::json::object readPiece(std::uint64_t id, boost::json::object members) {
    members["handle"] = id;
    return fs("handle-readFile", std::move(members));
  }
  std::string piece(std::uint64_t id, boost::json::object members) {
    return base64Decode(textResult(readPiece(id, std::move(members))));
  }
  // A plain read: from the descriptor's offset to end of file.
  std::string rest(std::uint64_t id) { return piece(id, {}); }
  void close(std::uint64_t id) { EXPECT_TRUE(isNullResult(fs("handle-close", {{"handle", id}}))); }
};

TEST_F(HandleRanges, OffsetAndLengthSelectBytesAndLeaveTheOffsetAlone) {
  writeTextFile(dir / "f", "0123456789");
  const auto id = openRead(dir / "f");
  const boost::json::value absent = nullptr;
  struct Case {
    boost::json::value offset, length;
    const char* bytes;
  };
  const Case cases[] = {
      {0, 4, "0123"},
      {6, absent, "6789"},
      {8, 10, "89"},
      {3, 0, ""},
      {10, 5, ""},
      {11, absent, ""},
      {std::uint64_t{1} << 40, 1, ""},
      {9223372036854775807u, 1, ""},  // the largest offset a file has
      // Any other form of a length counts as absent.
      {7, "3", "789"},
      {7, -3, "789"},
      {7, 3.0, "789"},
  };
  for (const auto& c : cases) {
    boost::json::object members;
    members["offset"] = c.offset;
    members["length"] = c.length;
    SCOPED_TRACE(boost::json::serialize(members));
    EXPECT_EQ(piece(id, members), c.bytes);
  }
  // Not one of the pieces moved the descriptor's offset. An offset of any
  // other form counts as absent: those read at the descriptor's offset.
  EXPECT_EQ(piece(id, {{"offset", "4"}, {"length", 2}}), "01");
  EXPECT_EQ(piece(id, {{"offset", -1}, {"length", 3}}), "234");
  EXPECT_EQ(piece(id, {{"offset", 2.0}}), "56789");

  // Past the largest offset pread(2) takes: its own answer to one it
  // cannot take.
  for (const std::uint64_t offset : {std::uint64_t{1} << 63, ~std::uint64_t{0}})
    EXPECT_TRUE(isError(readPiece(id, {{"offset", offset}}), "EIO", "Invalid argument (os error 22)")) << offset;
  EXPECT_EQ(rest(id), "");
  close(id);
}

TEST_F(HandleRanges, ALengthWithoutAnOffsetReadsAtTheDescriptorsOffsetAndMovesIt) {
  writeTextFile(dir / "f", "0123456789");
  const auto id = openRead(dir / "f");
  EXPECT_EQ(piece(id, {{"length", 3}}), "012");
  EXPECT_EQ(piece(id, {{"length", 0}}), "");
  EXPECT_EQ(piece(id, {{"length", 4}}), "3456");
  // A piece elsewhere in between changes nothing for the next plain read.
  EXPECT_EQ(piece(id, {{"offset", 1}, {"length", 2}}), "12");
  EXPECT_EQ(rest(id), "789");
  EXPECT_EQ(piece(id, {{"length", 4}}), "");
  close(id);
}

TEST_F(HandleRanges, AReadOfNoBytesStillReportsADescriptorThatCannotBeRead) {
  writeTextFile(dir / "f", "0123456789");
  auto writeOnly = resultOf(fsPath("open", dir / "f", {{"write", true}})).to_number<std::uint64_t>();
  for (const boost::json::object& range :
       {boost::json::object{{"length", 0}}, boost::json::object{{"offset", 2}, {"length", 0}}})
    EXPECT_TRUE(isError(readPiece(writeOnly, range), "EIO", "Bad file descriptor (os error 9)"))
        << boost::json::serialize(range);
  close(writeOnly);

  // A FIFO has no offsets to read at.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = resultOf(fsPath("open", dir / "fifo", {{"read", true}, {"nonBlock", true}})).to_number<std::uint64_t>();
  EXPECT_TRUE(isError(readPiece(fifo, {{"offset", 0}, {"length", 4}}), "EIO", "Illegal seek (os error 29)"));
  close(fifo);
}

// A sparse file of 64 MiB + 10 bytes with marks at its ends and across the
// limit, read in the pieces a host may ask for.
TEST_F(HandleRanges, RangesAcrossTheLimit) {
  const std::string tail = "0123456789";
  {
    int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "edge", 4, kLimit - 4), 4);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kLimit), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const auto id = openRead(dir / "big");
  auto expectSpan = [&](const std::string& bytes, std::size_t size, std::size_t at, const std::string& text) {
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.substr(at, text.size()), text);
  };

  // A length above the limit is capped at it: a piece is never refused for size.
  for (const std::uint64_t length : {std::uint64_t{kLimit} + 1, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    SCOPED_TRACE(length);
    const std::string first = piece(id, {{"offset", 0}, {"length", length}});
    expectSpan(first, kLimit, 0, "head");
    EXPECT_EQ(first.substr(kLimit - 4), "edge");
  }
  EXPECT_EQ(piece(id, {{"offset", kLimit - 2}, {"length", kLimit}}), "ge" + tail);
  EXPECT_EQ(piece(id, {{"offset", kLimit}, {"length", kLimit}}), tail);

  // Without a length the rule of a whole read holds from the offset: at
  // most 64 MiB may remain, and a refused read moves nothing.
  expectSpan(piece(id, {{"offset", tail.size()}}), kLimit, kLimit - tail.size(), tail);
  EXPECT_TRUE(isError(readPiece(id, {{"offset", tail.size() - 1}}), "EINVAL", "File exceeds the 64 MiB limit"));
  EXPECT_EQ(piece(id, {{"length", 4}}), "head");

  // A length of exactly the limit from the descriptor's offset moves it on.
  const std::string moved = piece(id, {{"length", kLimit}});
  expectSpan(moved, kLimit, kLimit - 8, "edge" + tail.substr(0, 4));
  EXPECT_EQ(rest(id), tail.substr(4));
  close(id);
}

// Pieces of a length that is no multiple of three (so each but the last ends
// in the middle of a Base64 group), all in flight at once, sent in shuffled
// order and put together by offset as their replies come.
TEST_F(HandleRanges, PiecesInFlightComeBackInAnyOrderAndMakeTheFile) {
  constexpr std::size_t kPiece = 100'003;
  constexpr std::size_t kPieces = 24;
  std::string content(kPiece * kPieces - 17, '\0');
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  writeTextFile(dir / "f", content);
  const auto id = openRead(dir / "f");

  std::vector<std::size_t> order(kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::map<std::uint64_t, std::size_t> offsetOf;  // request id to offset
  for (std::size_t i : order) {
    const std::uint64_t request = 1000 + i;
    offsetOf[request] = i * kPiece;
    agent().request(request, fsRequest("handle-readFile", {{"handle", id}, {"offset", i * kPiece}, {"length", kPiece}}));
  }
  std::string assembled(content.size(), '\0');
  std::size_t received = 0;
  while (!offsetOf.empty()) {
    auto reply = agent().readJson();
    ASSERT_TRUE(reply.is_object()) << "a piece never came";
    const auto request = reply.as_object().at("id").to_number<std::uint64_t>();
    ASSERT_EQ(offsetOf.count(request), 1u) << boost::json::serialize(reply);
    const std::string bytes = base64Decode(textResult(reply.as_object()));
    const std::size_t at = offsetOf[request];
    ASSERT_LE(at + bytes.size(), assembled.size());
    EXPECT_EQ(bytes.size(), std::min(kPiece, content.size() - at));
    assembled.replace(at, bytes.size(), bytes);
    received += bytes.size();
    offsetOf.erase(request);
  }
  EXPECT_EQ(received, content.size());
  EXPECT_TRUE(assembled == content);
  EXPECT_TRUE(rest(id) == content);
  close(id);
}

TEST_F(HandleRanges, EachPieceSeesTheFileAsItIsThen) {
  writeTextFile(dir / "f", "0123456789");
  const auto id = openRead(dir / "f");
  EXPECT_EQ(piece(id, {{"offset", 0}, {"length", 4}}), "0123");
  {
    int fd = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abcdef", 6), 6);
    ::close(fd);
  }
  EXPECT_EQ(piece(id, {{"offset", 4}, {"length", 100}}), "456789abcdef");
  ASSERT_EQ(::truncate((dir / "f").c_str(), 6), 0);
  EXPECT_EQ(piece(id, {{"offset", 4}, {"length", 100}}), "45");
  EXPECT_EQ(piece(id, {{"offset", 8}, {"length", 4}}), "");
  EXPECT_EQ(piece(id, {{"offset", 4}}), "45");

  // Large pieces too, where the text is reserved from the file's size
  // before the read: grown to 3 MiB, then cut to 1 MiB + 1.
  std::string grown(std::size_t{3} << 20, 'g');
  writeTextFile(dir / "f", grown);
  EXPECT_TRUE(piece(id, {{"offset", 1}, {"length", std::size_t{8} << 20}}) == grown.substr(1));
  ASSERT_EQ(::truncate((dir / "f").c_str(), (1 << 20) + 1), 0);
  EXPECT_TRUE(piece(id, {{"offset", 1}, {"length", std::size_t{8} << 20}}) == grown.substr(1, 1 << 20));
  EXPECT_TRUE(rest(id) == grown.substr(0, (1 << 20) + 1));
  close(id);
}

}  // namespace
}  // namespace korvel::test
