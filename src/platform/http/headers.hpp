#pragma once
// HTTP header fields in the order they were added or received. Names compare
// without regard to ASCII case; a name may occur more than once.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::http {

bool iequals(std::string_view a, std::string_view b);

// Whether `name` can be sent as a field name: one or more of HTTP's token
// characters (letters, digits and !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name);
// Whether `value` can be sent as a field value: no control character other
// than the tab, and no DEL. Bytes above ASCII are allowed. A line break in a
// value would end the field and let the rest pass as fields of its own.
bool valid_header_value(std::string_view value);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of this name with one field.
  void set(std::string name, std::string value);
  // Removes every field of this name; returns how many were removed.
  std::size_t remove(std::string_view name);

  // The first field of this name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace pelko::http
