#pragma once

// What a process holds of the system's resources, for the tests that load
// and free orvelapi over and over: each must come back to where it was.

#include <cstdint>
#include <string>

namespace harness {

struct ProcessResources {
  // The slot a fresh thread-local slot (TlsAlloc; pthread_key_create) gets:
  // the lowest one free, so it climbs by one for every slot left taken.
  std::int64_t first_free_thread_slot = 0;
  std::int64_t handles = 0;  // kernel handles; open file descriptors
  std::int64_t threads = 0;
  std::int64_t modules = 0;          // loaded DLLs and shared objects
  std::int64_t private_bytes = 0;    // committed private memory; private writable mappings
  std::int64_t heap_bytes_used = 0;  // in use on the C heap where the system tells it, else 0
};

ProcessResources process_resources();

// Whether a library of this file name is loaded in the process, without
// loading it or changing its reference count.
bool library_is_loaded(const std::string& file_name);

}  // namespace harness
