/*
 * Runs the binary named by TESSARINE_BIN with the argument version and requires exit status 0 and
 * exactly v0.2.0 plus a newline on its standard output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

std::string Bin() { return std::getenv("TESSARINE_BIN"); }

TEST(VersionTest, PrintsVersion) {
  FILE* p = popen((Bin() + " version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "v0.2.0\n");
}

}  // namespace
