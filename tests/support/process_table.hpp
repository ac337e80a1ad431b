#pragma once
// Which processes are still alive below the agent or in a process group, as
// the probes see them. Zombies count as gone: they hold no descriptor and
// run no code, and nothing may reap an orphan where the tests run.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "probes.hpp"

namespace korvel::test {

inline bool alive(const ProcessInfo& p) { return !p.zombie; }

inline bool processAlive(pid_t pid) {
  auto p = processInfo(pid);
  return p && alive(*p);
}

// The living processes below root (children, grandchildren, ...).
inline std::vector<ProcessInfo> livingDescendants(pid_t root) {
  auto all = allProcesses();
  std::set<pid_t> below{root};
  std::vector<ProcessInfo> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (below.count(p.parent) != 0 && below.count(p.pid) == 0) {
        below.insert(p.pid);
        if (alive(p)) found.push_back(p);
        grew = true;
      }
    }
  }
  return found;
}

inline std::vector<ProcessInfo> livingGroupMembers(pid_t group) {
  std::vector<ProcessInfo> found;
  for (const auto& p : allProcesses())
    if (p.group == group && alive(p)) found.push_back(p);
  return found;
}

// The git child of the agent, once it runs (0 if none appears in 10 s).
inline pid_t gitChildOf(pid_t agent) {
  pid_t found = 0;
  eventually([&] {
    for (const auto& p : allProcesses())
      if (p.parent == agent && p.name == "git" && alive(p)) found = p.pid;
    return found != 0;
  });
  return found;
}

// Reaps adopted zombies (see adoptOrphans); answers the adopted processes
// still alive.
inline std::vector<ProcessInfo> livingAdoptedChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<ProcessInfo> found;
  for (const auto& p : allProcesses())
    if (p.parent == ::getpid() && alive(p)) found.push_back(p);
  return found;
}

inline std::string describe(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const auto& p : processes) text += std::to_string(p.pid) + " " + p.name + " ";
  return text;
}

}  // namespace korvel::test
