#pragma once
// The cases of the scale benchmark, one file each; main.cpp picks them.
#include "harness.hpp"

namespace korvel::bench::scale {

// 64 MiB "readFile" and "writeFile", in a fresh agent (the whole session)
// against sftp "get" and "put" in a fresh sftp session, and in an agent in
// use against a "get" or "put" inside a batch (single.cpp).
void runSingle(Fixture& f, Results& results, bool quick);

// N "readFile"s of 64 MiB in flight: the agent's peak RSS over idle and the
// total time, against the same reply bytes sent through one enlarged pipe;
// N "writeFile"s of 64 MiB the same way (in_flight.cpp).
void runInFlight(Fixture& f, Results& results, bool quick);

// "lstat" requests per second and p99 latency at 1 to 120 in flight,
// against a bare lstat loop on one thread, and beside the most a thread per
// request allows here (lstat.cpp).
void runLstat(Fixture& f, Results& results, bool quick);

// 64 `git status` in flight through the agent against the same 64 runs
// started directly (git_status.cpp).
void runGitStatus(Results& results, bool quick);

}  // namespace korvel::bench::scale
