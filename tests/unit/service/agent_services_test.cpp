// The owner of the agent's shared services: each one is fresh and its own,
// and the shared objects keep their shared ownership beyond it.
#include "service/agent_services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "core/memory/byte_buffer.hpp"
#include "core/sys/unique_fd.hpp"

namespace korvel {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end is registered in the services' handle table; its
// read end is returned, and the write end's number in writeEnd.
UniqueFd registerPipe(AgentServices& services, int& writeEnd) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  writeEnd = ends[1];
  auto id = services.fileHandles()->add(*services.sequence(), [&]() -> Result<UniqueFd> { return UniqueFd(ends[1]); });
  EXPECT_TRUE(id);
  return UniqueFd(ends[0]);
}

TEST(AgentServices, EachIsFreshAndItsOwn) {
  AgentServices first(STDOUT_FILENO);
  EXPECT_EQ(first.sequence()->next(), 1u);
  EXPECT_EQ(first.sequence()->next(), 2u);
  MemoryReservation held = first.largeBuffers().reserve(std::size_t{8} << 20);
  first.blockingCalls().beginStop();
  EXPECT_TRUE(blocking::stopping());
  {
    AgentServices second(STDOUT_FILENO);
    EXPECT_EQ(second.sequence()->next(), 1u);
    EXPECT_EQ(second.largeBuffers().held(), 0u);
    EXPECT_EQ(second.largeBuffers().capacity(), kLargeBufferBudget);
    // The blocking calls made meanwhile are this one's, not yet stopping.
    EXPECT_FALSE(blocking::stopping());
  }
  // The first one's are back.
  EXPECT_TRUE(blocking::stopping());
  EXPECT_EQ(first.largeBuffers().held(), std::size_t{8} << 20);
}

TEST(AgentServices, LargeBuffersComeFromTheCacheOfTheLivingOne) {
  const std::size_t before = buffer_cache::keptBytes();
  {
    AgentServices services(STDOUT_FILENO);
    EXPECT_EQ(services.bufferCache().keptBytes(), 0u);
    { ByteBuffer large(std::size_t{4} << 20); }
    EXPECT_GE(services.bufferCache().keptBytes(), std::size_t{4} << 20);
    EXPECT_EQ(buffer_cache::keptBytes(), services.bufferCache().keptBytes());
  }
  // Its blocks went back to the system with it; the process's cache serves
  // again, unchanged.
  EXPECT_EQ(buffer_cache::keptBytes(), before);
  ByteBuffer after(std::size_t{4} << 20);
  EXPECT_EQ(after.size(), std::size_t{4} << 20);
}

// The file handle table is shared: the services hold one share, a worker
// another; the descriptors close with the last.
TEST(AgentServices, TheHandleTableClosesItsDescriptorsWithItsLastHolder) {
  int writeEnd = -1;
  UniqueFd readEnd;
  std::shared_ptr<FileHandleTable> workerShare;
  {
    AgentServices services(STDOUT_FILENO);
    readEnd = registerPipe(services, writeEnd);
    workerShare = services.fileHandles();
  }
  EXPECT_TRUE(isOpen(writeEnd)) << "closed while a worker still held the table";
  workerShare.reset();
  EXPECT_FALSE(isOpen(writeEnd));
  char byte;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0) << "the write end is still open somewhere";
}

}  // namespace
}  // namespace korvel
