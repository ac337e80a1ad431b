// The agent finds git before the spawn as the child's chdir and execvp would.
// Each row names the child's working directory and PATH, relative to one
// fixture tree, and what the search must give: the path to execute, or the
// errno the child would have met.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "git/program_search.hpp"
#include "agent_process.hpp"

namespace korvel::git {
namespace {

namespace sfs = std::filesystem;

void writeProgram(const sfs::path& path, sfs::perms perms) {
  sfs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  sfs::permissions(path, perms);
}

TEST(ProgramSearch, FindsGitWhereTheChildWould) {
  test::TempDir tmp;
  const sfs::path top = tmp.path();
  writeProgram(top / "bin/git", sfs::perms::owner_all);
  writeProgram(top / "noexec/git", sfs::perms::owner_read | sfs::perms::owner_write);
  sfs::create_directories(top / "dirgit/git");
  writeProgram(top / "work/tools/git", sfs::perms::owner_all);
  std::ofstream(top / "file") << "";
  const std::string t = top.string();

  struct Case {
    std::string workingDirectory;  // relative to the fixture
    std::string path;              // "@" stands for the fixture's path
    std::variant<std::string, int> expected;
  };
  const Case cases[] = {
      // Entries that hold no executable git are passed over.
      {"work", "@/missing:@/noexec:@/file/sub:@/dirgit:@/bin", t + "/bin/git"},
      {"work", "@/bin:@/work/tools", t + "/bin/git"},
      // Relative and empty entries are skipped: they would find a git
      // inside the child's directory.
      {"work", "tools", ENOENT},
      {"work/tools", "", ENOENT},
      {"work/tools", ".", ENOENT},
      {"work/tools", "@/missing:", ENOENT},
      {"work/tools", ":@/bin", t + "/bin/git"},
      {"work/tools", ".:@/bin", t + "/bin/git"},
      {"work", "tools:@/bin", t + "/bin/git"},
      // Found only where it may not be run: EACCES; found nowhere: ENOENT.
      {"work", "@/noexec:@/missing", EACCES},
      {"work", "@/dirgit", EACCES},
      {"work", "@/missing:tools/none", ENOENT},
      // The directory comes first, as the child's chdir does.
      {"missing", "@/bin", ENOENT},
      {"file", "@/bin", ENOTDIR},
  };
  for (const auto& c : cases) {
    std::string searchPath = c.path;
    for (auto at = searchPath.find('@'); at != std::string::npos; at = searchPath.find('@'))
      searchPath.replace(at, 1, t);
    auto found = findProgram("git", t + "/" + c.workingDirectory, searchPath);
    SCOPED_TRACE(c.workingDirectory + " with PATH " + searchPath);
    if (auto* path = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(found) << "errno " << found.error();
      EXPECT_EQ(*found, *path);
    } else {
      ASSERT_FALSE(found) << *found;
      EXPECT_EQ(found.error(), std::get<int>(c.expected));
    }
  }
}

}  // namespace
}  // namespace korvel::git
