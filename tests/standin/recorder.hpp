#pragma once

// Records what a stand-in export received and answers as the calling
// thread's script says.

#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace standin {

class Call {
 public:
  explicit Call(const char* export_name);
  void buf(char* buffer);
  void int32(std::int32_t value);
  void int32_ref(std::int32_t* value);
  void int16(std::int16_t value);
  void int16_ref(std::int16_t* value);

  // Applies the script's writes and returns its answer.
  std::int32_t number();
  const char* text();
  void finish();

 private:
  struct Pointer {
    char* buffer = nullptr;
    std::int32_t* int32 = nullptr;
    std::int16_t* int16 = nullptr;
  };
  std::string record_;
  std::vector<Pointer> pointers_;
};

}  // namespace standin
