#include "process_resources.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on
#else
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#endif

namespace harness {

#if defined(_WIN32)
namespace {

// The entries of a snapshot of this process that `belongs` takes.
template <typename Entry, typename First, typename Next, typename Belongs>
std::int64_t count_own(DWORD what, First first, Next next, Belongs belongs) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(what, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) {
    return -1;
  }
  std::int64_t count = 0;
  Entry entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = first(snapshot, &entry); more != FALSE; more = next(snapshot, &entry)) {
    count += belongs(entry) ? 1 : 0;
  }
  CloseHandle(snapshot);
  return count;
}

// The system's list of every process's handles, as NtQuerySystemInformation
// gives it for SystemHandleInformation (16). GetProcessHandleCount would do
// on Windows, but Wine answers it with 0.
struct HandleEntry {
  ULONG process_id;
  BYTE object_type;
  BYTE flags;
  USHORT value;
  PVOID object;
  ULONG access;
};
struct HandleList {
  ULONG count;
  HandleEntry handles[1];
};
constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
constexpr auto kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

std::int64_t own_handles() {
  std::vector<char> list(std::size_t{1} << 16);
  NTSTATUS status = 0;
  while ((status = NtQuerySystemInformation(kSystemHandleInformation, list.data(), static_cast<ULONG>(list.size()),
                                            nullptr)) == kInfoLengthMismatch) {
    list.resize(list.size() * 2);
  }
  if (status != 0) {
    return -1;
  }
  const auto* handles = reinterpret_cast<const HandleList*>(list.data());
  std::int64_t count = 0;
  for (ULONG i = 0; i < handles->count; ++i) {
    count += handles->handles[i].process_id == GetCurrentProcessId() ? 1 : 0;
  }
  return count;
}

// Committed private memory, region by region. The process memory counters
// would do on Windows, but Wine leaves the private bytes at 0.
std::int64_t committed_private_bytes() {
  std::int64_t total = 0;
  MEMORY_BASIC_INFORMATION region{};
  const char* address = nullptr;
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      total += static_cast<std::int64_t>(region.RegionSize);
    }
    address = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  return total;
}

}  // namespace

ProcessResources process_resources() {
  ProcessResources resources;
  const DWORD slot = TlsAlloc();
  resources.first_free_thread_slot = slot == TLS_OUT_OF_INDEXES ? -1 : static_cast<std::int64_t>(slot);
  if (slot != TLS_OUT_OF_INDEXES) {
    TlsFree(slot);
  }
  // A thread snapshot holds every process's threads, a module snapshot only
  // this process's modules.
  resources.threads = count_own<THREADENTRY32>(
      TH32CS_SNAPTHREAD, Thread32First, Thread32Next,
      [](const THREADENTRY32& thread) { return thread.th32OwnerProcessID == GetCurrentProcessId(); });
  resources.modules = count_own<MODULEENTRY32W>(TH32CS_SNAPMODULE, Module32FirstW, Module32NextW,
                                                [](const MODULEENTRY32W& /*module*/) { return true; });
  // Counted after the snapshots, whose handles are closed by then.
  resources.handles = own_handles();
  resources.private_bytes = committed_private_bytes();
  return resources;
}

bool library_is_loaded(const std::string& file_name) {
  return GetModuleHandleW(std::filesystem::path(file_name).wstring().c_str()) != nullptr;
}
#else
namespace {

// A "Name:   value" line of /proc/self/status.
std::int64_t status_value(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoll(line.substr(name.size() + 1));
    }
  }
  return -1;
}

}  // namespace

ProcessResources process_resources() {
  ProcessResources resources;
  pthread_key_t key{};
  if (pthread_key_create(&key, nullptr) == 0) {
    resources.first_free_thread_slot = static_cast<std::int64_t>(key);
    pthread_key_delete(key);
  } else {
    resources.first_free_thread_slot = -1;
  }
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++resources.handles;
  }
  resources.threads = status_value("Threads");
  dl_iterate_phdr(
      [](dl_phdr_info* /*info*/, std::size_t /*size*/, void* count) {
        ++*static_cast<std::int64_t*>(count);
        return 0;
      },
      &resources.modules);
  resources.private_bytes = status_value("VmData") * 1024;
  resources.heap_bytes_used = static_cast<std::int64_t>(mallinfo2().uordblks);
  return resources;
}

bool library_is_loaded(const std::string& file_name) {
  struct Search {
    std::string_view name;
    bool found;
  } search{file_name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& wanted = *static_cast<Search*>(data);
        const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        wanted.found = !path.empty() && path.substr(path.rfind('/') + 1) == wanted.name;
        return wanted.found ? 1 : 0;
      },
      &search);
  return search.found;
}
#endif

}  // namespace harness
