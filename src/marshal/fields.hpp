#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvelapi::marshal {

// The request's fields; field 1 is the library code, field 2 the function
// name, arguments start at field 3.
class Fields {
 public:
  Fields() = default;
  explicit Fields(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  // Fields 1 and 2 read as the empty text when the request lacks them.
  std::string_view header(int number) const;

  // An argument field the request does not carry is a runtime error.
  std::string_view argument(int number) const;

 private:
  std::vector<std::string> fields_;
};

}  // namespace orvelapi::marshal
