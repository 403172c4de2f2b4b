#include "recorder.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "control.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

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

// With ORVELAPI_STANDIN_SCRIPTS naming a folder, the script lives in a file
// of that folder instead, one per stand-in, so that the test and a vendor
// host that calls the stand-in in a process of its own share it. One test
// thread at a time then, as the calls through a host are.
std::string script_file() {
  const char* folder = std::getenv("ORVELAPI_STANDIN_SCRIPTS");
  if (folder == nullptr || *folder == '\0') {
    return {};
  }
  std::string own;
#if defined(_WIN32)
  HMODULE module = nullptr;
  char path[MAX_PATH] = {};
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&script_file), &module) != 0 &&
      GetModuleFileNameA(module, path, MAX_PATH) > 0) {
    own = path;
  }
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&script_file), &info) != 0 && info.dli_fname != nullptr) {
    own = info.dli_fname;
  }
#endif
  const std::size_t slash = own.find_last_of("/\\");
  return std::string(folder) + "/" + own.substr(slash == std::string::npos ? 0 : slash + 1) + ".script";
}

void put_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size()) + ':';
  out.append(text);
}

std::string take_text(std::string_view& in) {
  const std::size_t colon = in.find(':');
  const std::size_t length = std::stoul(std::string(in.substr(0, colon)));
  std::string text(in.substr(colon + 1, length));
  in.remove_prefix(colon + 1 + length);
  return text;
}

std::int64_t take_number(std::string_view& in) {
  return std::stoll(take_text(in));
}

void put_number(std::string& out, std::int64_t value) {
  put_text(out, std::to_string(value));
}

// Reads the shared script, when there is one.
void load() {
  const std::string file = script_file();
  if (file.empty()) {
    return;
  }
  Script loaded;
  if (std::FILE* stream = std::fopen(file.c_str(), "rb")) {
    std::string bytes;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), stream)) > 0;) {
      bytes.append(chunk, got);
    }
    std::fclose(stream);
    std::string_view in = bytes;
    if (!in.empty()) {
      loaded.number = static_cast<std::int32_t>(take_number(in));
      loaded.text = take_text(in);
      loaded.null_text = take_number(in) != 0;
      for (auto count = take_number(in); count > 0; --count) {
        const auto argument = static_cast<int>(take_number(in));
        loaded.capacities[argument] = static_cast<int>(take_number(in));
      }
      for (auto count = take_number(in); count > 0; --count) {
        const auto argument = static_cast<int>(take_number(in));
        loaded.buffer_writes[argument] = take_text(in);
      }
      for (auto count = take_number(in); count > 0; --count) {
        const auto argument = static_cast<int>(take_number(in));
        loaded.number_stores[argument] = static_cast<std::int32_t>(take_number(in));
      }
      loaded.call_count = static_cast<int>(take_number(in));
      loaded.last_call = take_text(in);
      if (take_number(in) != 0) {
        loaded.varied = static_cast<std::uint64_t>(std::stoull(take_text(in)));
      }
    }
  }
  script() = std::move(loaded);
}

// Writes the shared script back, when there is one.
void save() {
  const std::string file = script_file();
  if (file.empty()) {
    return;
  }
  const Script& state = script();
  std::string out;
  put_number(out, state.number);
  put_text(out, state.text);
  put_number(out, state.null_text ? 1 : 0);
  put_number(out, static_cast<std::int64_t>(state.capacities.size()));
  for (const auto& [argument, capacity] : state.capacities) {
    put_number(out, argument);
    put_number(out, capacity);
  }
  put_number(out, static_cast<std::int64_t>(state.buffer_writes.size()));
  for (const auto& [argument, bytes] : state.buffer_writes) {
    put_number(out, argument);
    put_text(out, bytes);
  }
  put_number(out, static_cast<std::int64_t>(state.number_stores.size()));
  for (const auto& [argument, value] : state.number_stores) {
    put_number(out, argument);
    put_number(out, value);
  }
  put_number(out, state.call_count);
  put_text(out, state.last_call);
  put_number(out, state.varied ? 1 : 0);
  if (state.varied) {
    put_text(out, std::to_string(*state.varied));
  }
  if (std::FILE* stream = std::fopen(file.c_str(), "wb")) {
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fclose(stream);
  }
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
  load();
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
  save();
}

std::int32_t Call::number() {
  finish();
  const std::int32_t answer = script().varied ? varied_number() : script().number;
  save();
  return answer;
}

const char* Call::text() {
  finish();
  const char* answer = script().varied ? varied_text() : script().null_text ? nullptr : script().text.c_str();
  save();
  return answer;
}

}  // namespace standin

STANDIN_EXPORT void standin_reset() {
  standin::script() = {};
  standin::save();
}
STANDIN_EXPORT void standin_answer_number(std::int32_t result) {
  standin::load();
  standin::script().number = result;
  standin::save();
}
STANDIN_EXPORT void standin_answer_text(const char* text) {
  standin::load();
  standin::script().null_text = text == nullptr;
  standin::script().text = text != nullptr ? text : "";
  standin::save();
}
STANDIN_EXPORT void standin_expect_capacity(int argument, int capacity) {
  standin::load();
  standin::script().capacities[argument] = capacity;
  standin::save();
}
STANDIN_EXPORT void standin_write_buffer(int argument, const char* bytes, int length) {
  standin::load();
  standin::script().buffer_writes[argument] = std::string(bytes, static_cast<std::size_t>(length));
  standin::save();
}
STANDIN_EXPORT void standin_store_number(int argument, std::int32_t value) {
  standin::load();
  standin::script().number_stores[argument] = value;
  standin::save();
}
STANDIN_EXPORT void standin_answer_varied(std::uint64_t seed) {
  standin::load();
  standin::script() = {};
  standin::script().varied = seed;
  standin::save();
}
STANDIN_EXPORT int standin_call_count() {
  standin::load();
  return standin::script().call_count;
}
STANDIN_EXPORT int standin_last_call(char* out, int capacity) {
  standin::load();
  const std::string& record = standin::script().last_call;
  if (capacity > 0) {
    const std::size_t copied = std::min(record.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(out, record.data(), copied);
    out[copied] = '\0';
  }
  return static_cast<int>(record.size());
}
