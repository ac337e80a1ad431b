// The GNUstep side of gnustep_compat.h; built only when building against GNUstep.
#include "gnustep_compat.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// The items currently hidden. They are retained while hidden, so that a freed
// item's address, reused by a new item, can never read as hidden. Main thread only.
static NSMutableArray* hiddenMenuItems() {
  static NSMutableArray* items = [[NSMutableArray alloc] init];
  return items;
}

@implementation NSMenuItem (KorvelHiddenFlag)

- (BOOL)isHidden {
  return [hiddenMenuItems() indexOfObjectIdenticalTo:self] != NSNotFound;
}

- (void)setHidden:(BOOL)hidden {
  NSMutableArray* items = hiddenMenuItems();
  NSUInteger index = [items indexOfObjectIdenticalTo:self];
  if (hidden && index == NSNotFound) [items addObject:self];
  if (!hidden && index != NSNotFound) [items removeObjectAtIndex:index];
}

@end

// The main queue's stand-in. The run loop's own queues do not keep one order
// across threads (work performed from the main thread can overtake work
// queued earlier from another thread), so the work itself waits in one locked
// first-in-first-out queue of copied blocks, and every wake-up of the main
// thread runs what is queued, oldest first. A wake-up that finds the queue
// empty does nothing; one that runs inside a block's nested run loop just goes
// on with the next block, so the order holds there too.
namespace {

class CopiedWork {
 public:
  explicit CopiedWork(void (^work)(void)) : work_(Block_copy(work)) {}
  CopiedWork(CopiedWork&& other) noexcept : work_(other.work_) { other.work_ = nil; }
  CopiedWork& operator=(CopiedWork&&) = delete;
  ~CopiedWork() {
    if (work_ != nil) Block_release(work_);
  }
  void run() const { work_(); }

 private:
  void (^work_)(void);
};

std::mutex mainQueueLock;

std::deque<CopiedWork>& mainQueue() {
  static std::deque<CopiedWork>* queue = new std::deque<CopiedWork>();  // lives to the end of the process
  return *queue;
}

std::optional<CopiedWork> takeOldestWork() {
  std::lock_guard<std::mutex> lock(mainQueueLock);
  std::deque<CopiedWork>& queue = mainQueue();
  if (queue.empty()) return std::nullopt;
  std::optional<CopiedWork> work(std::move(queue.front()));
  queue.pop_front();
  return work;
}

}  // namespace

@interface KorvelMainQueueRunner : NSObject
- (void)runQueuedWork;
@end

@implementation KorvelMainQueueRunner

- (void)runQueuedWork {
  while (std::optional<CopiedWork> work = takeOldestWork()) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    work->run();
    [pool drain];
  }
}

@end

void KorvelEnqueueOnMainQueue(void (^work)(void)) {
  static KorvelMainQueueRunner* runner = [[KorvelMainQueueRunner alloc] init];
  {
    std::lock_guard<std::mutex> lock(mainQueueLock);
    mainQueue().emplace_back(work);
  }
  [runner performSelectorOnMainThread:@selector(runQueuedWork) withObject:nil waitUntilDone:NO];
}
