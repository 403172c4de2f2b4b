#include "recorder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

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
  std::optional<std::uint64_t> varied;  // the state of the varied answers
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

// splitmix64: the next number of the varied answers.
std::uint64_t next_varied() {
  std::uint64_t z = (*script().varied += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

std::int32_t varied_number() {
  static constexpr std::array<std::int32_t, 6> kEdges = {
      0, 1, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 32768};
  const std::uint64_t pick = next_varied();
  return pick % 2 == 0 ? kEdges[(pick >> 8U) % kEdges.size()] : static_cast<std::int32_t>(pick >> 32U);
}

// Texts that mean something to the bridge or its caller.
constexpr std::array<std::string_view, 7> kVariedTexts = {
    "<@#DELIMIT#@>", "<@#FIMSTR#@>", "  \t ", "0", "-12.5", "\xFF\x7F\x01", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};

// Overwrites only the bytes before the buffer's first zero.
void vary_buffer(char* buffer) {
  const std::size_t length = std::strlen(buffer);
  if (length == 0) {
    return;
  }
  switch (next_varied() % 4) {
    case 0:  // as it came
      break;
    case 1:  // any bytes, zeros among them
      for (std::size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<char>(next_varied() & 0xFFU);
      }
      break;
    case 2:  // shorter
      buffer[next_varied() % length] = '\0';
      break;
    default: {  // texts, end to end, as far as they fit
      std::size_t i = 0;
      while (i < length) {
        const std::string_view text = kVariedTexts[next_varied() % kVariedTexts.size()];
        const std::size_t copied = std::min(text.size(), length - i);
        std::memcpy(buffer + i, text.data(), copied);
        i += copied;
      }
      break;
    }
  }
}

const char* varied_text() {
  std::string& text = script().text;
  switch (next_varied() % 5) {
    case 0:
      return nullptr;
    case 1:
      text.clear();
      break;
    case 2:
      text.assign(static_cast<std::size_t>(next_varied() % 5000), 'T');
      break;
    case 3:
      text.clear();
      for (std::uint64_t n = next_varied() % 64; n > 0; --n) {
        const char c = static_cast<char>(next_varied() & 0xFFU);
        text += c == '\0' ? ' ' : c;
      }
      break;
    default:
      text = std::string("  ") + std::string(kVariedTexts[next_varied() % kVariedTexts.size()]) + " \t";
      break;
  }
  return text.c_str();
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
  if (state.varied) {
    for (const Pointer& target : pointers_) {
      if (target.buffer != nullptr) {
        vary_buffer(target.buffer);
      } else if (target.int32 != nullptr) {
        *target.int32 = varied_number();
      } else if (target.int16 != nullptr) {
        *target.int16 = static_cast<std::int16_t>(varied_number());
      }
    }
  }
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
  return script().varied ? varied_number() : script().number;
}

const char* Call::text() {
  finish();
  return script().varied ? varied_text() : script().null_text ? nullptr : script().text.c_str();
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
STANDIN_EXPORT void standin_answer_varied(std::uint64_t seed) {
  standin::script() = {};
  standin::script().varied = seed;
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
