#pragma once
// The body of a request to the service: "name=value" fields joined with "&",
// in the order they are added. Nothing is escaped: names and values go out
// byte for byte as given, which is how the service reads them
// (server/Form.h is the reading side).

#include <string>
#include <string_view>

class RequestBody {
 public:
  RequestBody& Add(std::string_view name, std::string_view value) {
    if (!text_.empty()) text_ += '&';
    text_.append(name).append("=").append(value);
    return *this;
  }
  RequestBody& Add(std::string_view name, int value) { return Add(name, std::to_string(value)); }
  // A yes/no field as "1" or "0" (named apart: a text literal would convert to bool).
  RequestBody& AddFlag(std::string_view name, bool value) { return Add(name, std::string_view(value ? "1" : "0")); }

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
