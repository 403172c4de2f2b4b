#include "probes.hpp"

#include <algorithm>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#endif

namespace probes {

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& path) {
  return {path.begin(), path.end()};
}

bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

InheritableFile::InheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  value_ = handle == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uintptr_t>(handle);
}

InheritableFile::~InheritableFile() {
  if (value_ != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(value_));
  }
}

bool InheritableFile::is_open() const {
  return value_ != 0;
}

bool is_handle_of(std::uintptr_t value, const std::string& path) {
  const HANDLE file = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION expected{};
  BY_HANDLE_FILE_INFORMATION found{};
  const bool same = file_identity(file, expected) && file_identity(reinterpret_cast<HANDLE>(value), found) &&
                    expected.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
                    expected.nFileIndexHigh == found.nFileIndexHigh && expected.nFileIndexLow == found.nFileIndexLow;
  CloseHandle(file);
  return same;
}

std::uintptr_t open_for_reading(const std::string& path) {
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uintptr_t>(file);
}

bool ended_by(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) {
    return true;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool ended =
      WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(left.count(), 0))) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

#else

InheritableFile::InheritableFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  value_ = descriptor < 0 ? 0 : static_cast<std::uintptr_t>(descriptor);
}

InheritableFile::~InheritableFile() {
  if (value_ != 0) {
    close(static_cast<int>(value_));
  }
}

bool InheritableFile::is_open() const {
  return value_ != 0;
}

bool is_handle_of(std::uintptr_t value, const std::string& path) {
  struct stat expected {};
  struct stat found {};
  return stat(path.c_str(), &expected) == 0 && fstat(static_cast<int>(value), &found) == 0 &&
         expected.st_dev == found.st_dev && expected.st_ino == found.st_ino;
}

std::uintptr_t open_for_reading(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return descriptor < 0 ? 0 : static_cast<std::uintptr_t>(descriptor);
}

// A zombie has ended: it only waits for a parent that may never reap it.
bool ended_by(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      return true;
    }
    const std::size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() &&
        (line[name_end + 2] == 'Z' || line[name_end + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

#endif

}  // namespace probes
