/*
 * Splits a request body into fields in one pass and looks them up by name, scanning from the back.
 */
#include "server/front/Form.h"

namespace server {

Form Form::Parse(std::string_view body) {
  Form form;
  size_t start = 0;
  // "<=" lets the scan end by itself: the last field sets start to size + 1. For "a=1&" the final
  // piece is empty and skipped.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view field = body.substr(start, amp - start);
    if (!field.empty()) {
      FormField f;
      size_t eq = field.find('=');
      if (eq == std::string_view::npos) {
        f.name = std::string(field);
      } else {
        f.name = std::string(field.substr(0, eq));
        f.value = std::string(field.substr(eq + 1));
        f.hasEquals = true;
      }
      form.fields_.push_back(std::move(f));
    }
    start = amp + 1;
  }
  return form;
}

const FormField* Form::Find(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// An absent field and an empty one look alike here; Find tells them apart.
std::string Form::Value(std::string_view name) const {
  const FormField* f = Find(name);
  return f ? f->value : std::string();
}

}  // namespace server
