// The agent at scale, each figure beside its peer or floor from the same run:
//   - 64 MiB "readFile" and "writeFile", in a fresh agent (the whole session)
//     against sftp "get" and "put" in a fresh sftp session, and in an agent
//     in use against a "get" or "put" inside a batch;
//   - N "readFile"s of 64 MiB in flight: the agent's peak RSS over idle and
//     the total time, against the same reply bytes sent through one enlarged
//     pipe with sendfile; N "writeFile"s of 64 MiB the same way;
//   - "lstat" requests per second and p99 latency at 1 to 120 in flight,
//     against a bare lstat loop on one thread, and beside the most a thread
//     per request allows here: threads started and joined as the agent does,
//     each making one lstat call;
//   - 64 `git status` in flight through the agent against the same 64 runs
//     started directly.
// The client's own cost stays small: request lines are built before the
// clock starts and sent with large writes, and every reply is checked byte
// for byte against its precomputed expected text as it arrives, with memcmp
// over a reused buffer and no JSON parse.
//
// The cases are in this folder, one file each (cases.hpp), and what they
// share in harness.hpp. bench/scale.sh runs this program on every core and
// under taskset on two; each run appends its rows to the results file that
// --out names.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cases.hpp"
#include "support/system.hpp"

namespace {

struct Options {
  std::string out;
  bool quick = false;
};

}  // namespace

using namespace korvel::bench;
using namespace korvel::bench::scale;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--out" && i + 1 < argc) {
      options.out = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--out RESULTS.tsv] [--only single|inflight|lstat|git]...\n", argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
  if (wanted("single") && ::access(kSftpServer, X_OK) != 0) {
    std::printf("scale: %s is missing (on Debian: the package openssh-sftp-server)\n", kSftpServer);
    return 1;
  }
  Results results(options.out, usableCpuCount());
  Fixture fixture;
  if (wanted("single")) runSingle(fixture, results, options.quick);
  if (wanted("inflight")) runInFlight(fixture, results, options.quick);
  if (wanted("lstat")) runLstat(fixture, results, options.quick);
  if (wanted("git")) runGitStatus(results, options.quick);
  return 0;
}
