#pragma once
// The client's request body: "name=value&name=value&...&Operation=op",
// written without any escaping. Fields are split at every "&" and each field
// at its first "="; nothing is percent-decoded and no byte is changed.
// It reads what the client's RequestBody (exchange/RequestBody.h) writes.

#include <string>
#include <string_view>
#include <vector>

namespace server {

struct FormField {
  std::string name;
  std::string value;
  bool hasEquals = false;  // false for a field written without "="
};

class Form {
 public:
  static Form Parse(std::string_view body);

  const std::vector<FormField>& Fields() const { return fields_; }

  // A name given more than once counts with its last field, as a PHP script
  // would see it. Since the client writes "Operation" last, a value that
  // smuggles "&Operation=..." cannot change the operation.
  const FormField* Find(std::string_view name) const;
  std::string Value(std::string_view name) const;  // empty when absent

 private:
  std::vector<FormField> fields_;
};

}  // namespace server
