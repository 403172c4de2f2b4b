// Appends long log lines from several threads at once; two of these run at
// the same time in the test that lines from several processes stay whole.
//   log_writer <log file> <process letter> <threads> <lines per thread> <ready file> <go file>
// Creates the ready file, waits for the go file, then writes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"
#include "runtime/log.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: log_writer <log file> <process letter> <threads> <lines> <ready file> <go file>\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const char process = argv[2][0];
  const int thread_count = std::stoi(argv[3]);
  const int line_count = std::stoi(argv[4]);
  const std::filesystem::path go = argv[6];

  std::ofstream(argv[5]).put('\n');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fputs("log_writer: no go\n", stderr);
      return 3;
    }
    std::this_thread::yield();
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      // A log of its own, as every call has.
      const orvelapi::runtime::Log log(path);
      for (int i = 0; i < line_count; ++i) {
        log.write(log_lines::text(process, t, i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return 0;
}
