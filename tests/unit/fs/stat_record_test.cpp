// makeStatRecord on metadata no test file system hands out: a device number
// with the top bit set, an inode number at its maximum, a symbolic link's
// mode word, and the mtimeMs arithmetic with a fraction.
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/wire/json_writer.hpp"
#include "fs/stat_record.hpp"

namespace korvel::fs {
namespace {

TEST(StatRecord, WireTextOfASymlinkRecord) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // -2 is what a signed 32-bit device number of macOS widens from, and the
  // same bits as Linux's unsigned one: both are written 2^64 - 2.
  st.st_dev = static_cast<dev_t>(-2);
  st.st_mode = S_IFLNK | 0755;
  st.st_ino = 18446744073709551615u;
  st.st_nlink = 3;
  st.st_size = 11;
#ifdef __APPLE__
  st.st_mtimespec = {1700000000, 123456789};
#else
  st.st_mtim = {1700000000, 123456789};
#endif
  EXPECT_EQ(json::toString(makeStatRecord(st)),
            R"({"dev":18446744073709551614,"directory":false,"file":false,"ino":18446744073709551615,)"
            R"("mode":41453,"mtimeMs":1700000000123.4568,"nlink":3,"size":11,"symlink":true})");
  EXPECT_EQ(deviceIdentity(st), 18446744073709551614u);
}

}  // namespace
}  // namespace korvel::fs
