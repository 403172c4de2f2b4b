#pragma once

#include <utility>

namespace orvelapi::runtime::platform {

// Holds an object that is built with the module and never destroyed. Meant
// for objects every call shares, defined at namespace scope:
// - built when the module loads, never by a call, so no call waits on the
//   guard of a function-local static (on Windows that guard takes a lock of
//   the static runtime's threads library, which freeing orvelapi never gives
//   back);
// - never destroyed, because at process exit other threads may still be
//   calling through it.
// A union's member is neither destroyed with the union nor by its
// destructor, which is what keeps it alive.
template <typename T>
union NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~NeverDestroyed() {}  // NOLINT(modernize-use-equals-default): a defaulted one would be deleted
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  NeverDestroyed(NeverDestroyed&&) = delete;
  NeverDestroyed& operator=(NeverDestroyed&&) = delete;

  T& get() noexcept { return value_; }
  const T& get() const noexcept { return value_; }

 private:
  T value_;
};

}  // namespace orvelapi::runtime::platform
