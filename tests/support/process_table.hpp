#pragma once
// What /proc says about the agent and the processes around it: its open
// descriptors, and which processes are still alive below it or in a process
// group. Zombies count as gone: they hold no descriptor and run no code.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// Descriptor number to what it refers to ("pipe:[..]", a path, ...).
inline std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds[std::atoi(e->d_name)] = n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);
  return fds;
}

// The threads the process runs now; a thread whose body has returned no
// longer counts, joined or not.
inline std::size_t threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return static_cast<std::size_t>(std::atol(line.c_str() + 8));
  return 0;
}

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';
  std::string name;
};

// Every process of the machine that /proc shows, read at one moment.
inline std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid pgrp ..."; the name may hold spaces and ")".
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessInfo p;
    p.pid = std::atoi(e->d_name);
    p.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    rest >> p.state >> p.parent >> p.group;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

inline bool alive(const ProcessInfo& p) { return p.state != 'Z' && p.state != 'X'; }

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

// A SIGKILLed process needs a moment to die; this waits for a condition a
// bounded while and answers whether it came true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The test process adopts the orphans of the agent's children, so that a
// process left behind by a git run stays visible after the agent is gone.
inline void adoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Reaps adopted zombies; answers the adopted processes still alive.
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
  for (const auto& p : processes) text += std::to_string(p.pid) + " " + p.name + " (" + p.state + ") ";
  return text;
}

}  // namespace korvel::testing
