#pragma once

// How much stack a piece of code uses, measured on a POSIX thread whose
// stack is provided and painted beforehand: the deepest byte that no longer
// holds the paint marks the high-water mark.

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace stack_use {

inline constexpr std::size_t kBudget = 16 * 1024;

// The bytes of stack that `work` used below the frame that called it, run
// on a thread with `stack_size` bytes of stack.
inline std::size_t high_water(const std::function<void()>& work, std::size_t stack_size = 1024 * 1024) {
  constexpr unsigned char kPaint = 0xA5;
  void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) {
    throw std::runtime_error("no memory for a painted stack");
  }
  std::memset(stack, kPaint, stack_size);
  struct Run {
    const std::function<void()>* work;
    const unsigned char* caller_frame = nullptr;
  } run{&work};
  const auto start = [](void* context) -> void* {
    auto& r = *static_cast<Run*>(context);
    r.caller_frame = static_cast<const unsigned char*>(__builtin_frame_address(0));
    (*r.work)();
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, stack_size);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, start, &run);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    munmap(stack, stack_size);
    throw std::runtime_error("cannot start a thread on a painted stack");
  }
  pthread_join(thread, nullptr);
  const auto* lowest = static_cast<const unsigned char*>(stack);
  while (lowest < run.caller_frame && *lowest == kPaint) {
    ++lowest;
  }
  const std::size_t used = static_cast<std::size_t>(run.caller_frame - lowest);
  munmap(stack, stack_size);
  return used;
}

// One request, already encoded, through the bridge's export on a painted
// stack: its status, and the stack that the export used.
struct CallStack {
  int status = 0;
  std::size_t bytes = 0;
};

inline CallStack stack_of_call(int (*exec)(int, const char*, char*, int), const std::string& params,
                               int out_length = 65536) {
  std::string out(static_cast<std::size_t>(out_length), '\0');
  CallStack use;
  use.bytes = high_water([&] { use.status = exec(0, params.c_str(), out.data(), out_length); });
  return use;
}

}  // namespace stack_use
