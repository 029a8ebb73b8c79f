#pragma once
// The catalogue of everything usage analytics may ever send: the event names,
// the properties each event may carry, the form each property's value must
// have, and the rules that reduce a model name to a family bucket.
//
// Its one source is catalogue.json beside this file. The build embeds that
// file into this library and writes the interface's copy from it, so the
// interface's filter and the back end's pipeline read the same lists. The
// file's parts:
//   limits                   the longest property value and model name, in bytes
//   always_allowed           properties every event may carry
//   property_kinds           kind -> properties of that kind (every property has one kind)
//   vocabularies             [{properties, words}]: the closed word lists
//   model_families           [{bucket, contains, begins_with}] in the order they are tried;
//                            the last bucket has no rule and takes every other name
//   interface_model_sources  the interface's name of each family property's source
//   events                   event -> {properties, interface}: the back end's list and,
//                            where it differs, the interface's own
//
// A catalogue that does not read (a broken edit of the file) is empty: every
// event is then refused and nothing is sent; the load logs the reason once.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::analytics {

enum class ValueKind { Boolean, Number, NumberOrNull, ModelFamily, Version, Language, Vocabulary };

struct FamilyRule {
  std::string bucket;
  std::vector<std::string> contains;
  std::vector<std::string> begins_with;
};

class Catalogue {
 public:
  // Reads the file's text; fails (InvalidData) naming what is malformed.
  static Result<Catalogue> parse(std::string_view json);

  bool has_event(std::string_view event) const;
  // The event's own list or the properties every event may carry.
  bool allows(std::string_view event, std::string_view property) const;
  std::optional<ValueKind> kind_of(std::string_view property) const;
  // The words of a vocabulary property; empty for any other property.
  const std::set<std::string, std::less<>>& words_of(std::string_view property) const;

  // In the order they are tried; the last is the bucket for every other name.
  const std::vector<FamilyRule>& families() const { return families_; }
  bool is_bucket(std::string_view name) const;

  std::size_t value_limit() const { return value_limit_; }
  std::size_t model_name_limit() const { return model_name_limit_; }
  std::vector<std::string> event_names() const;

 private:
  std::size_t value_limit_ = 0;
  std::size_t model_name_limit_ = 0;
  std::set<std::string, std::less<>> always_allowed_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> events_;
  std::map<std::string, ValueKind, std::less<>> kinds_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> words_;
  std::vector<FamilyRule> families_;
};

// The catalogue this program was built with.
const Catalogue& built_in_catalogue();

}  // namespace pelko::analytics
