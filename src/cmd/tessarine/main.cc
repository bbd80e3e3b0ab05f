// The tessarine program. Until the program shell lands it answers only
// `tessarine version`.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::fputs("v0.2.0\n", stdout);
    return 0;
  }
  std::fputs("usage: tessarine version\n", stderr);
  return 2;
}
