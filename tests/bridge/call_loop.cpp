// Plays a host that keeps calling the orvelapi beside it: calls until the
// file <go on> exists, then <calls> more. Exits 0 when every call answered
// 1, 1 when one did not, 3 when <go on> never came.
//   call_loop <go on> <calls>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "harness.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: call_loop <go on> <calls>\n", stderr);
    return 2;
  }
  const std::filesystem::path go_on = argv[1];
  const int calls_after = std::stoi(argv[2]);
  const harness::Bridge bridge;
  int failed = 0;
  const auto call = [&] {
    if (bridge.call_from_thread({"2", "Bematech_FI_NumeroSerieMFD", "abc"}).status != 1) {
      ++failed;
    }
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!std::filesystem::exists(go_on)) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fputs("call_loop: no go-on file\n", stderr);
      return 3;
    }
    call();
  }
  for (int i = 0; i < calls_after; ++i) {
    call();
  }
  std::fprintf(stderr, "call_loop: %d calls failed\n", failed);
  return failed == 0 ? 0 : 1;
}
