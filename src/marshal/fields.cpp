#include "marshal/fields.hpp"

#include "runtime/runtime_error.hpp"

namespace orvelapi::marshal {

std::string_view Fields::header(int number) const {
  const auto index = static_cast<std::size_t>(number - 1);
  return index < views_.size() ? views_[index] : std::string_view();
}

std::string_view Fields::argument(int number) const {
  const auto index = static_cast<std::size_t>(number - 1);
  if (number < 1 || index >= views_.size()) {
    throw runtime::RuntimeError(runtime::Reason::request_field_missing, "request field " + std::to_string(number) +
                                                                            " is missing (the request has " +
                                                                            std::to_string(views_.size()) + " fields)");
  }
  return views_[index];
}

}  // namespace orvelapi::marshal
