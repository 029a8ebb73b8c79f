#pragma once
// The checks every analytics event passes before it may leave the machine:
// the event must be in the catalogue, and of its properties only those the
// catalogue allows for it go on, each with a value of its property's form.
// Free text never passes: model names become family buckets, language codes
// one of three words, and every other text must be a word of its vocabulary.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/catalogue.hpp"
#include "platform/base/result.hpp"

namespace pelko::analytics {

using Properties = std::map<std::string, std::string>;

// The refusal of an event outside the catalogue; the text does not name the event.
inline constexpr std::string_view kEventNotPermitted = "Analytics event is not permitted";

// The properties that may go with `event`, each with its checked value;
// the others are dropped without notice. Fails (InvalidData,
// kEventNotPermitted) when the event is not in the catalogue.
Result<Properties> check_analytics_event_allowed(std::string_view event, const Properties& properties,
                                                 const Catalogue& catalogue = built_in_catalogue());

// True for the properties every event may carry and for the event's own.
bool is_analytics_property_allowed(std::string_view event, std::string_view property,
                                   const Catalogue& catalogue = built_in_catalogue());

// The value to send for `property`, or none when it may not be sent. The
// value is trimmed of white space first; an empty value, one longer than the
// catalogue's limit (in bytes) or one holding a control character (C0, DEL,
// C1) is refused. Then by the property's kind: a boolean must be "true" or
// "false"; a number a finite decimal number, sent as trimmed; "number or
// null" also "null"; a model family is reduced to its bucket; a version is
// "unknown" or digits, ".", "+" and "-" beginning with a digit (at most 32);
// a language is "auto", "auto-translate", "specified", or a code ("en",
// "pt-BR") that becomes "specified"; a vocabulary value must be one of its
// words exactly. A property without a kind is refused.
std::optional<std::string> sanitize_analytics_property_value(std::string_view property, std::string_view value,
                                                             const Catalogue& catalogue = built_in_catalogue());

// The family bucket of a model name, or none for an empty or blank name, one
// longer than the catalogue's limit or one holding a control character. The
// name is trimmed and lower-cased (ASCII letters); a bucket's own name stays
// itself, so classifying twice gives the same bucket; otherwise the first
// family whose words the name contains (or begins with) wins, and a name no
// family claims is the last bucket ("custom").
std::optional<std::string> classify_model_family(std::string_view name,
                                                 const Catalogue& catalogue = built_in_catalogue());

}  // namespace pelko::analytics
