// 64 MiB "readFile" and "writeFile" one at a time, against OpenSSH's sftp
// "get" and "put": in a fresh session each, and inside a session in use.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cases.hpp"

namespace korvel::bench::scale {
namespace {

struct Single {
  Fixture& f;

  double agentRead(Agent& agent) {
    const auto id = agent.nextId();
    const std::string request = fsRequest(id, "readFile", f.big) + "}\n";
    ReplyReader reader(agent.output());
    const auto start = Clock::now();
    agent.send(request);
    if (reader.next(f.readTail) != id) die("readFile: wrong id");
    return millisecondsSince(start);
  }

  double agentWrite(Agent& agent) {
    const auto id = agent.nextId();
    const std::string head = Fixture::writeRequestHead(id, f.agentOut);
    ReplyReader reader(agent.output());
    const auto start = Clock::now();
    agent.send(head);
    agent.send(f.base64);
    agent.send("\"}\n");
    if (reader.next(f.writeTail) != id) die("writeFile: wrong id");
    return millisecondsSince(start);
  }

  // The whole session: start, hello, one request, end of input, exit.
  double fresh(double (Single::*request)(Agent&)) {
    const auto start = Clock::now();
    {
      Agent agent;
      (this->*request)(agent);
      if (!agent.finish()) die("agent exit status");
    }
    return millisecondsSince(start);
  }

  double sftp(const std::string& batch) {
    const auto start = Clock::now();
    runSftp(f.dir.path(), batch);
    return millisecondsSince(start);
  }

  // One "get" or "put" inside a batch, after the first: a batch of count
  // less a batch of one, shared out. (In one sftp session the transfers
  // after the first take longer than the first.)
  double sftpInBatch(const std::string& command, int count) {
    std::string batch;
    for (int i = 0; i < count; ++i) batch += command + "\n";
    std::vector<double> whole, one;
    for (int i = 0; i < 3; ++i) {
      whole.push_back(sftp(batch));
      one.push_back(sftp(command));
    }
    return (median(whole) - median(one)) / (count - 1);
  }

  void checkWritten() {
    std::FILE* file = std::fopen(f.agentOut.c_str(), "rb");
    korvel::ByteBuffer back(kFileSize + 1);
    const std::size_t n = file != nullptr ? std::fread(back.data(), 1, back.size(), file) : 0;
    if (file != nullptr) std::fclose(file);
    if (n != kFileSize || std::memcmp(back.data(), f.data.data(), kFileSize) != 0) die("writeFile wrote other bytes");
  }

  void run(Results& results, bool quick) {
    const int reps = quick ? 3 : 5;
    const std::string get = "get " + f.big + " " + f.sftpOut;
    const std::string put = "put " + f.big + " " + f.sftpOut;
    std::vector<double> agentFresh, sftpFresh;
    for (int i = 0; i < reps; ++i) {
      agentFresh.push_back(fresh(&Single::agentRead));
      sftpFresh.push_back(sftp(get));
    }
    results.add({"readfile_fresh", "readFile 64 MiB, fresh session vs get", 1, median(agentFresh), median(sftpFresh),
                 "ms", "<= 1.3x", median(agentFresh) <= 1.3 * median(sftpFresh)});
    agentFresh.clear();
    sftpFresh.clear();
    for (int i = 0; i < reps; ++i) {
      agentFresh.push_back(fresh(&Single::agentWrite));
      sftpFresh.push_back(sftp(put));
    }
    checkWritten();
    results.add({"writefile_fresh", "writeFile 64 MiB, fresh session vs put", 1, median(agentFresh),
                 median(sftpFresh), "ms", "<= 2.0x", median(agentFresh) <= 2.0 * median(sftpFresh)});

    const int batch = quick ? 3 : 8;
    Agent agent;
    std::vector<double> reads, writes;
    agentRead(agent);
    agentWrite(agent);
    for (int i = 0; i < batch; ++i) {
      reads.push_back(agentRead(agent));
      writes.push_back(agentWrite(agent));
    }
    const double get1 = sftpInBatch(get, batch);
    results.add({"readfile_warm", "readFile 64 MiB, agent in use vs get in a batch", 1, median(reads), get1, "ms",
                 "<= 0.8x", median(reads) <= 0.8 * get1});
    const double put1 = sftpInBatch(put, batch);
    results.add({"writefile_warm", "writeFile 64 MiB, agent in use vs put in a batch", 1, median(writes), put1, "ms",
                 "<= 1.1x", median(writes) <= 1.1 * put1});
  }
};

}  // namespace

void runSingle(Fixture& f, Results& results, bool quick) { Single{f}.run(results, quick); }

}  // namespace korvel::bench::scale
