// Error values: the exact text a caller sees, an optional HTTP status, and what the severity log's
// one-line dump shows of the error (its type name and fields). Errors never carry a secret: whoever
// builds one masks passwords before the text is made.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostprobe::base {

class [[nodiscard]] Error {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool quoted = true;  // false for numbers and nested dumps, written as they stand
  };

  explicit Error(std::string text, int http_status = 0) : text_(std::move(text)), http_status_(http_status) {}

  // Names the concrete kind of failure for the log dump, e.g. "*url.Error", with its fields in order.
  Error&& WithDump(std::string type_name, std::vector<Field> fields) && {
    type_name_ = std::move(type_name);
    fields_ = std::move(fields);
    return std::move(*this);
  }

  const std::string& Text() const { return text_; }
  // 0 when the error carries no HTTP status of its own (answered as 500).
  int HttpStatus() const { return http_status_; }

  // One line, no line feed: the type name and its fields in source-literal form, texts quoted with
  // Quote(). Without WithDump: *errors.errorString{s:"<text>"}.
  std::string Dump() const;

 private:
  std::string text_;
  int http_status_ = 0;
  std::string type_name_;
  std::vector<Field> fields_;
};

}  // namespace hostprobe::base
