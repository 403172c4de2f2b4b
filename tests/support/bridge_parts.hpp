#pragma once

// Test-side conveniences over the bridge's parts, for tests that drive the
// dispatcher and the field splitter without the export: fields that own
// their text, the split fields as strings, and a reply collected whole.

#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry/request.hpp"
#include "marshal/dispatcher.hpp"
#include "marshal/fields.hpp"

namespace bridge_parts {

// The fields of a request built field by field; they own their text.
class OwnedFields {
 public:
  explicit OwnedFields(std::vector<std::string> texts) : texts_(std::move(texts)), fields_(views(texts_), {}) {}
  OwnedFields(const OwnedFields&) = delete;
  OwnedFields& operator=(const OwnedFields&) = delete;

  const orvelapi::marshal::Fields& get() const { return fields_; }

 private:
  static std::pmr::vector<std::string_view> views(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
  }

  std::vector<std::string> texts_;
  orvelapi::marshal::Fields fields_;
};

// The fields of a decoded request, as strings.
inline std::vector<std::string> split_fields(std::string_view request) {
  std::pmr::vector<std::string_view> views;
  orvelapi::entry::split_fields(request, views);
  return {views.begin(), views.end()};
}

// Collects a reply whole.
class StringWriter final : public orvelapi::marshal::ReplyWriter {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// dispatch() with the reply collected whole.
inline std::string dispatch(const orvelapi::marshal::Library& library, std::string_view function_name,
                            const orvelapi::marshal::Fields& fields, const orvelapi::marshal::Services& services) {
  StringWriter reply;
  orvelapi::marshal::dispatch(library, function_name, fields, services, reply);
  return reply.take();
}

}  // namespace bridge_parts
