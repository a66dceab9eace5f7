// The JSON key rule of the message catalogue and its listed exceptions.
//
// Every catalogue field has a fixed JSON key. Where only a field's name is
// known, the key follows from the name by a fixed rule; a closed list of
// fields keeps another key. Clients (the page's generated client, stored
// session files, the binary format, which numbers a record's fields by the
// byte order of their keys) depend on these keys letter for letter, so the
// generator and the catalogue test both recompute them from here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillnest::domain {

// The key the rule gives a field name: "ID" at the end of the name or before
// a further capital becomes "Id", "URL" in the same places "Url", "API"
// before a capital "Api", "HTML" "Html", "JSON" "Json", a leading "AI"
// before a word "Ai". "IDs" and every other run of capitals stay.
std::string JsonKeyFromName(std::string_view name);

// One listed exception: the field of `record` keeps `key`. An empty `field`
// names the field by its key (underscores dropped, letter case ignored), for
// records whose keys alone are fixed ("Old_string" is the field OldString).
struct JsonKeyException {
  std::string_view record;
  std::string_view field;
  std::string_view key;
};

// Every listed exception, 188 in all: fields that keep their name with its
// capitals, records with lower-camel-case keys, and the file service's
// snake-case keys.
std::span<const JsonKeyException> ListedJsonKeyExceptions();

// The listed exception for a field, if there is one.
const JsonKeyException* FindJsonKeyException(std::string_view record, std::string_view field);

// The key a field of a record must have: its listed exception, else the rule.
std::string ExpectedJsonKey(std::string_view record, std::string_view field);

// Compares a field's actual key with the expected one; the difference as a
// sentence naming record, field and both keys, or nullopt when they agree.
std::optional<std::string> JsonKeyDifference(std::string_view record, std::string_view field,
                                             std::string_view actual_key);

}  // namespace quillnest::domain
