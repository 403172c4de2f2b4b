/*
 * Reads a path setting from the environment on POSIX, passing the variable's bytes to the path
 * unconverted.
 */
#include <cstdlib>

#include "setting.hpp"

namespace virtual_device {

std::filesystem::path path_setting(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
  return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
}

}  // namespace virtual_device
