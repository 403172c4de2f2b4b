#include "recorder.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "control.h"

namespace standin {
namespace {

struct Script {
  std::int32_t number = 0;
  std::string text;
  bool null_text = false;
  std::map<int, int> capacities;
  std::map<int, std::string> buffer_writes;
  std::map<int, std::int32_t> number_stores;
  int call_count = 0;
  std::string last_call;
};

Script& script() {
  thread_local Script state;
  return state;
}

std::string hex(const char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

Call::Call(const char* export_name) : record_(export_name) {
  record_ += '\n';
}

// "buf <bytes before the first zero>", and when the test gave the capacity,
// " <every byte of the capacity and the one behind it>".
void Call::buf(char* buffer) {
  const int argument = static_cast<int>(pointers_.size()) + 1;
  record_ += "buf " + hex(buffer, std::strlen(buffer));
  if (const auto capacity = script().capacities.find(argument); capacity != script().capacities.end()) {
    record_ += ' ' + hex(buffer, static_cast<std::size_t>(capacity->second) + 1);
  }
  record_ += '\n';
  pointers_.push_back({buffer, nullptr, nullptr});
}

void Call::int32(std::int32_t value) {
  record_ += "int " + std::to_string(value) + '\n';
  pointers_.push_back({});
}

void Call::int32_ref(std::int32_t* value) {
  record_ += "int* " + std::to_string(*value) + '\n';
  pointers_.push_back({nullptr, value, nullptr});
}

void Call::int16(std::int16_t value) {
  record_ += "short " + std::to_string(value) + '\n';
  pointers_.push_back({});
}

void Call::int16_ref(std::int16_t* value) {
  record_ += "short* " + std::to_string(*value) + '\n';
  pointers_.push_back({nullptr, nullptr, value});
}

void Call::finish() {
  Script& state = script();
  for (const auto& [argument, bytes] : state.buffer_writes) {
    const Pointer& target = pointers_.at(static_cast<std::size_t>(argument - 1));
    if (target.buffer == nullptr) {
      throw std::logic_error("the script writes into an argument that is no buffer");
    }
    std::copy(bytes.begin(), bytes.end(), target.buffer);
  }
  for (const auto& [argument, value] : state.number_stores) {
    const Pointer& target = pointers_.at(static_cast<std::size_t>(argument - 1));
    if (target.int32 != nullptr) {
      *target.int32 = value;
    } else if (target.int16 != nullptr) {
      *target.int16 = static_cast<std::int16_t>(value);
    } else {
      throw std::logic_error("the script stores into an argument that is no pointer");
    }
  }
  ++state.call_count;
  state.last_call = record_;
}

std::int32_t Call::number() {
  finish();
  return script().number;
}

const char* Call::text() {
  finish();
  return script().null_text ? nullptr : script().text.c_str();
}

}  // namespace standin

STANDIN_EXPORT void standin_reset() {
  standin::script() = {};
}
STANDIN_EXPORT void standin_answer_number(std::int32_t result) {
  standin::script().number = result;
}
STANDIN_EXPORT void standin_answer_text(const char* text) {
  standin::script().null_text = text == nullptr;
  standin::script().text = text != nullptr ? text : "";
}
STANDIN_EXPORT void standin_expect_capacity(int argument, int capacity) {
  standin::script().capacities[argument] = capacity;
}
STANDIN_EXPORT void standin_write_buffer(int argument, const char* bytes, int length) {
  standin::script().buffer_writes[argument] = std::string(bytes, static_cast<std::size_t>(length));
}
STANDIN_EXPORT void standin_store_number(int argument, std::int32_t value) {
  standin::script().number_stores[argument] = value;
}
STANDIN_EXPORT int standin_call_count() {
  return standin::script().call_count;
}
STANDIN_EXPORT int standin_last_call(char* out, int capacity) {
  const std::string& record = standin::script().last_call;
  if (capacity > 0) {
    const std::size_t copied = std::min(record.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(out, record.data(), copied);
    out[copied] = '\0';
  }
  return static_cast<int>(record.size());
}
