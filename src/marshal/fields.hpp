#pragma once

#include <memory_resource>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvelapi::marshal {

// The request's fields; field 1 is the library code, field 2 the function
// name, arguments start at field 3.
class Fields {
 public:
  Fields() = default;
  // Views into a decoded request held in `storage`. Once every field has
  // been read, the dispatcher may lay the export's buffers out in `storage`,
  // so a large request needs no second copy of its text.
  Fields(std::pmr::vector<std::string_view> views, std::span<char> storage)
      : views_(std::move(views)), storage_(storage) {}

  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  std::size_t count() const { return views_.size(); }

  // Fields 1 and 2 read as the empty text when the request lacks them.
  std::string_view header(int number) const;

  // An argument field the request does not carry is a runtime error.
  std::string_view argument(int number) const;

  // Where the fields' text lies; empty when the buffers may not go there.
  std::span<char> reusable_storage() const { return storage_; }

 private:
  std::pmr::vector<std::string_view> views_;
  std::span<char> storage_;
};

}  // namespace orvelapi::marshal
