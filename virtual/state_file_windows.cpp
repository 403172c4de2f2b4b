#include <windows.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "state_file.hpp"

namespace virtual_device::state_file {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& file, DWORD error = GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what + " " + file.string());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace

// Windows gives each user a temporary folder of its own.
fs::path private_folder() {
  return fs::temp_directory_path();
}

fs::path chosen_state_file(const fs::path& named) {
  std::error_code error;
  return fs::is_symlink(named, error) ? fs::canonical(named) : named;
}

void make_own_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!fs::is_directory(folder, error)) {
    fail("cannot make the folder", folder, ERROR_PATH_NOT_FOUND);
  }
}

namespace {

void write_file(const fs::path& file, DWORD access, DWORD disposition, std::string_view bytes) {
  const Handle out(CreateFileW(file.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) {
    fail("cannot open", file);
  }
  if (GetFileType(out.get()) != FILE_TYPE_DISK) {
    fail("not a file:", file, ERROR_INVALID_FUNCTION);
  }
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() < 0x40000000U ? static_cast<DWORD>(bytes.size()) : 0x40000000U;
    DWORD written = 0;
    if (WriteFile(out.get(), bytes.data(), chunk, &written, nullptr) == 0 || written == 0) {
      fail("cannot write", file);
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace

void append_to(const fs::path& file, std::string_view bytes) {
  write_file(file, FILE_APPEND_DATA, OPEN_ALWAYS, bytes);
}

void write_anew(const fs::path& file, std::string_view bytes) {
  write_file(file, GENERIC_WRITE, CREATE_ALWAYS, bytes);
}

// The lock is tried rather than waited for: Wine's waiting for a file lock
// is not to be trusted, and the wait must be able to end. A lock belongs to
// its handle, so two device libraries of one process, each with a handle of
// its own, keep apart too.
Lock::Lock(const fs::path& file, std::chrono::steady_clock::time_point deadline) {
  Handle lock(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock.valid()) {
    fail("cannot open the lock", file);
  }
  for (;;) {
    OVERLAPPED start{};
    if (LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start) != 0) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION) {
      fail("cannot lock", file, error);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("gave up waiting for the lock", file, WAIT_TIMEOUT);
    }
    Sleep(1);
  }
  handle_ = reinterpret_cast<std::intptr_t>(lock.release());
}

Lock::~Lock() {
  const auto lock = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED start{};
  UnlockFileEx(lock, 0, 1, 0, &start);
  CloseHandle(lock);
}

std::optional<std::string> read(const fs::path& file) {
  // Write access too: a read-only file, or one this user may not change,
  // is refused here rather than found out when the call is done.
  const Handle state(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!state.valid()) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      return std::nullopt;
    }
    fail("cannot open", file);
  }
  if (GetFileType(state.get()) != FILE_TYPE_DISK) {
    fail("not a file:", file, ERROR_INVALID_FUNCTION);
  }
  // Wine lets root open a read-only file for writing; it stays as it is.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(state.get(), &info) == 0) {
    fail("cannot read", file);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    fail("read-only:", file, ERROR_ACCESS_DENIED);
  }
  std::string contents;
  // On the heap: the host may call on a thread with little stack left.
  std::vector<char> block(65536);
  for (;;) {
    DWORD got = 0;
    if (ReadFile(state.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr) == 0) {
      fail("cannot read", file);
    }
    if (got == 0) {
      return contents;
    }
    contents.append(block.data(), got);
  }
}

// MoveFileEx replaces the file in one step, but fails while some other
// program (a virus scanner, an indexer) has it open without sharing its
// deletion, so it is tried again for a while.
void replace(const fs::path& file, std::string_view contents) {
  fs::path fresh = file;
  fresh += ".new";
  {
    Handle out(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
      fail("cannot make", fresh);
    }
    while (!contents.empty()) {
      const DWORD chunk = contents.size() < 0x40000000U ? static_cast<DWORD>(contents.size()) : 0x40000000U;
      DWORD written = 0;
      if (WriteFile(out.get(), contents.data(), chunk, &written, nullptr) == 0 || written == 0) {
        const DWORD error = GetLastError();
        CloseHandle(out.release());
        DeleteFileW(fresh.c_str());
        fail("cannot write", fresh, error);
      }
      contents.remove_prefix(written);
    }
  }
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(fresh.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      return;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) {
      DeleteFileW(fresh.c_str());
      fail("cannot rename", fresh, error);
    }
    Sleep(10);
  }
}

}  // namespace virtual_device::state_file
