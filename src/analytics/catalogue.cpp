/*
 * Turns the catalogue's JSON text into lookup tables and answers from them which events,
 * properties and values may pass. Catalogue::parse fills a local Catalogue section by section and
 * returns at the first error, so a caller gets a complete catalogue or none. The order of the
 * sections matters: property_kinds and vocabularies fill kinds_, and the events and always_allowed
 * lists are then checked against it. built_in_catalogue() parses the embedded text on its first
 * call and hands out that one constant object.
 */
#include "analytics/catalogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::analytics {

// The text of catalogue.json, embedded by the build.
extern const std::string_view kCatalogueJson;

namespace {

using strict_json::Value;

const log::Logger kLog("app_lib::analytics::catalogue");

// Vocabulary has no name here, since only the vocabularies section gives that kind; a key under
// property_kinds that is not in this table fails the parse.
constexpr std::array<std::pair<std::string_view, ValueKind>, 6> kKindNames = {{
    {"boolean", ValueKind::Boolean},
    {"number", ValueKind::Number},
    {"number_or_null", ValueKind::NumberOrNull},
    {"model_family", ValueKind::ModelFamily},
    {"version", ValueKind::Version},
    {"language", ValueKind::Language},
}};

// Points into `object`, so the result is good only while that value lives. Null means the key is
// absent; a key holding a JSON null still gives a pointer.
const Value* member(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class T>
Result<T> required(const Value& object, std::string_view key) {
  // A missing key and a value of the wrong type fail separately: the first on the next line, the
  // second in strict_json::read.
  const Value* v = member(object, key);
  if (v == nullptr) return failf(ErrorKind::InvalidData, "missing `{}`", key);
  return context(strict_json::read<T>(*v), fmt::format("`{}`", key));
}

Result<const Value*> required_object(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_object()) return failf(ErrorKind::InvalidData, "`{}` must be an object", key);
  return v;
}

}  // namespace

Result<Catalogue> Catalogue::parse(std::string_view json) {
  auto document = strict_json::parse(json);
  if (!document) return fail(Error::wrap(std::move(document.error()), "the analytics catalogue does not read"));
  const Value& root = *document;
  if (!root.is_object()) return fail("the analytics catalogue must be an object", ErrorKind::InvalidData);
  auto malformed = [](Error e) { return fail(Error::wrap(std::move(e), "the analytics catalogue is malformed")); };

  Catalogue c;
  auto limits = required_object(root, "limits");
  if (!limits) return malformed(limits.error());
  auto value_limit = required<std::size_t>(**limits, "value_length");
  auto name_limit = required<std::size_t>(**limits, "model_name_length");
  if (!value_limit) return malformed(value_limit.error());
  if (!name_limit) return malformed(name_limit.error());
  c.value_limit_ = *value_limit;
  c.model_name_limit_ = *name_limit;

  // Every property has exactly one kind: a vocabulary, or one of the named kinds.
  auto give_kind = [&c](const std::string& property, ValueKind kind) -> Status {
    // emplace leaves an existing entry as it is and reports false, so a property listed twice
    // fails even when both mentions are under the same kind.
    if (!c.kinds_.emplace(property, kind).second) {
      return failf(ErrorKind::InvalidData, "property `{}` has more than one kind", property);
    }
    return {};
  };
  auto kinds = required_object(root, "property_kinds");
  if (!kinds) return malformed(kinds.error());
  for (const auto& [name, list] : (*kinds)->items()) {
    const auto* known = std::find_if(kKindNames.begin(), kKindNames.end(), [&](const auto& k) { return k.first == name; });
    if (known == kKindNames.end()) return malformed(Error(fmt::format("unknown kind `{}`", name), ErrorKind::InvalidData));
    auto properties = strict_json::read<std::vector<std::string>>(list);
    if (!properties) return malformed(properties.error());
    for (const auto& p : *properties) {
      if (auto given = give_kind(p, known->second); !given) return malformed(given.error());
    }
  }
  auto vocabularies = required<std::vector<Value>>(root, "vocabularies");
  if (!vocabularies) return malformed(vocabularies.error());
  for (const auto& vocabulary : *vocabularies) {
    if (!vocabulary.is_object()) return malformed(Error("a vocabulary must be an object", ErrorKind::InvalidData));
    auto properties = required<std::vector<std::string>>(vocabulary, "properties");
    auto words = required<std::vector<std::string>>(vocabulary, "words");
    if (!properties) return malformed(properties.error());
    if (!words) return malformed(words.error());
    for (const auto& p : *properties) {
      // give_kind refuses a property seen before, so the word set filled next belongs to one
      // vocabulary and lists are never merged. An empty word list leaves an empty set, which
      // refuses every value.
      if (auto given = give_kind(p, ValueKind::Vocabulary); !given) return malformed(given.error());
      c.words_[p].insert(words->begin(), words->end());
    }
  }

  auto families = required<std::vector<Value>>(root, "model_families");
  if (!families) return malformed(families.error());
  for (const auto& entry : *families) {
    if (!entry.is_object()) return malformed(Error("a model family must be an object", ErrorKind::InvalidData));
    FamilyRule rule;
    auto bucket = required<std::string>(entry, "bucket");
    if (!bucket) return malformed(bucket.error());
    rule.bucket = std::move(*bucket);
    // An absent rule key leaves its list empty, while a present one must hold a list of strings.
    for (auto [key, into] : {std::pair{"contains", &rule.contains}, std::pair{"begins_with", &rule.begins_with}}) {
      if (member(entry, key) == nullptr) continue;
      auto words = required<std::vector<std::string>>(entry, key);
      if (!words) return malformed(words.error());
      *into = std::move(*words);
    }
    c.families_.push_back(std::move(rule));
  }
  // Only the last bucket may take every name: one earlier would hide the rest.
  for (std::size_t i = 0; i < c.families_.size(); ++i) {
    const bool catch_all = c.families_[i].contains.empty() && c.families_[i].begins_with.empty();
    // Checks both directions at once. With three families, i = 0 and 1 must have a rule and i = 2
    // must have none: a family without rules at 1 gives true != false and fails, and a last family
    // with a rule gives false != true and fails too.
    if (catch_all != (i + 1 == c.families_.size())) {
      return malformed(Error("only the last model family, and it alone, takes every other name", ErrorKind::InvalidData));
    }
  }

  auto always = required<std::vector<std::string>>(root, "always_allowed");
  if (!always) return malformed(always.error());
  c.always_allowed_.insert(always->begin(), always->end());

  auto events = required_object(root, "events");
  if (!events) return malformed(events.error());
  for (const auto& [event, entry] : (*events)->items()) {
    if (!entry.is_object()) return malformed(Error(fmt::format("event `{}` must be an object", event), ErrorKind::InvalidData));
    auto properties = required<std::vector<std::string>>(entry, "properties");
    if (!properties) return malformed(Error::wrap(properties.error(), fmt::format("event `{}`", event)));
    // Creates the entry even when the property list is empty, so that has_event() knows an event
    // that carries only the properties allowed everywhere.
    auto& allowed = c.events_[event];
    for (const auto& p : *properties) {
      if (!c.kinds_.contains(p)) {
        return malformed(Error(fmt::format("event `{}` lists `{}`, which has no kind", event, p), ErrorKind::InvalidData));
      }
      allowed.insert(p);
    }
  }
  for (const auto& p : c.always_allowed_) {
    if (!c.kinds_.contains(p)) {
      return malformed(Error(fmt::format("`{}` is allowed everywhere but has no kind", p), ErrorKind::InvalidData));
    }
  }
  return c;
}

bool Catalogue::has_event(std::string_view event) const { return events_.find(event) != events_.end(); }

// True for a property allowed everywhere even when the event is unknown, so has_event() must be
// asked as well, as check_analytics_event_allowed does first.
bool Catalogue::allows(std::string_view event, std::string_view property) const {
  if (always_allowed_.contains(property)) return true;
  auto it = events_.find(event);
  return it != events_.end() && it->second.contains(property);
}

std::optional<ValueKind> Catalogue::kind_of(std::string_view property) const {
  auto it = kinds_.find(property);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

// The result is a reference, so a property without words gets a static empty set that outlives the
// call; the other sets live as long as the catalogue.
const std::set<std::string, std::less<>>& Catalogue::words_of(std::string_view property) const {
  static const std::set<std::string, std::less<>> none;
  auto it = words_.find(property);
  return it == words_.end() ? none : it->second;
}

// Compares exactly, case included; classify_model_family passes the name in lower case.
bool Catalogue::is_bucket(std::string_view name) const {
  return std::any_of(families_.begin(), families_.end(), [&](const FamilyRule& f) { return f.bucket == name; });
}

std::vector<std::string> Catalogue::event_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : events_) names.push_back(name);
  return names;
}

const Catalogue& built_in_catalogue() {
  // A local static is initialised once, by the first caller, while other threads arriving
  // meanwhile wait. After a failed parse it holds a default Catalogue, whose empty events_ makes
  // has_event() false for every name.
  static const Catalogue catalogue = [] {
    auto parsed = Catalogue::parse(kCatalogueJson);
    if (parsed) return std::move(*parsed);
    kLog.error("The analytics catalogue built into this program does not read; every event is refused: {}",
               parsed.error().long_form());
    return Catalogue{};
  }();
  return catalogue;
}

}  // namespace pelko::analytics
