#pragma once

// Saving a connection: the checks of a key's text and of each kind's settings, the rule that a
// key only goes where it was saved for, and the answer of a save.

#include <cstddef>
#include <string_view>
#include <vector>

#include "cloud/connections.hpp"
#include "cloud/model_lists.hpp"
#include "platform/result.hpp"

namespace talvoria::cloud {

// The answer of saving a connection: the connection as stored and the models its key can use.
struct Saved {
    ConnectionView connection;
    std::vector<CloudModelInfo> models;
};
void to_json(Json& target, const Saved& saved);

// "That doesn't look like an API key." unless the trimmed key is 8 to `longest` bytes without
// white space or control characters.
Status check_key_text(std::string_view key, std::size_t longest);

// The settings of a kind as they are stored: trimmed, checked, normalised, the fields the kind
// does not use cleared; or the sentence that says what to change.
Result<Settings> validate(Kind kind, const Settings& settings);

// Whether the key stored for `stored` may be sent where `changed` points: a key only ever goes to
// the address, resource or AWS identity it was saved for.
bool same_destination(const Connection& stored, const Connection& changed);

}  // namespace talvoria::cloud
