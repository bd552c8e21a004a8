/*
 * Holds the parts of the command wrapper that need no templates: error texts, raw-body rules,
 * readers for arguments, channels and raw bodies, and the table itself. While a call is served,
 * the wrapper asks these readers for one parameter after another, and an Error from a reader
 * becomes the call's answer. Registration ends in `CommandTable::insert`, which rejects a bad
 * command by throwing. `raw_body_rule` serves both sides: `insert` demands a rule, and
 * `read_raw_request` enforces it.
 */
#include "commands/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <cxxabi.h>
#include <fmt/core.h>

namespace talvoria::commands {

namespace {

// The three commands whose payload is a file's bytes. Their checks live here rather than in the
// commands so that every path into them is held to the same limits.
constexpr RawBodyRule k_raw_body_rules[] = {
    {"document_store", "x-name", "missing name", "expected the file's bytes", 209'715'200,
     "document too large"},
    {"image_add", "", "", "expected the picture's bytes", 67'108'864, "picture too large"},
    {"image_replace", "x-id", "missing id", "expected the picture's bytes", 67'108'864,
     "picture too large"},
};

// A header value the command can use as text: printable ASCII (space included) or tab.
bool is_visible_ascii(std::string_view value) {
    // An empty value passes, since no character fails the test. DEL and bytes from 0x80 up do not,
    // so a header with raw UTF-8 letters is refused.
    return std::all_of(value.begin(), value.end(), [](char character) {
        auto byte = static_cast<unsigned char>(character);
        return (byte >= 0x20 && byte < 0x7f) || byte == '\t';
    });
}

std::string demangle(const std::type_info& type) {
    int status = 0;
    // The ABI function allocates its result with malloc, hence std::free as the deleter. If
    // demangling fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string bytes_payload_error(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

std::string missing_key_error(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_state_error(std::string_view command, const std::type_info& state) {
    return fmt::format("command {} needs the {} state, which has not been set up", command,
                       detail::type_name(state));
}

// The pointer refers to the static rule list, so it stays valid for the whole run.
const RawBodyRule* raw_body_rule(std::string_view command) {
    for (const auto& rule : k_raw_body_rules) {
        if (rule.command == command)
            return &rule;
    }
    return nullptr;
}

namespace detail {

// The pointer returned leads into the call's payload and is valid only while that stays in place.
// If `memory_add` lacks its required "text", the error reads "invalid args `text` for command
// `memory_add`: command memory_add missing required key text".
Result<const Json*> find_argument(const Invocation& call, std::string_view key, bool optional) {
    const Json* object = std::get_if<Json>(&call.payload);
    // A bytes payload is an error even for an optional argument, unlike a JSON payload that is no
    // object, which counts as having no keys.
    if (object == nullptr) {
        return Error(invalid_args_error(key, call.name, bytes_payload_error(call.name, key)));
    }
    // A payload that is not an object (the page sends none when a command takes no argument)
    // holds no key at all.
    if (object->is_object()) {
        auto found = object->find(key);
        if (found != object->end()) {
            // Null stands for "not given" only for an optional argument; a required one hands it
            // to the reader, whose type message is the answer.
            if (optional && found->is_null())
                return nullptr;
            return &*found;
        }
    }
    if (optional)
        return nullptr;
    return Error(invalid_args_error(key, call.name, missing_key_error(call.name, key)));
}

Result<shell::Channel> read_channel(Invocation& call, std::string_view key) {
    auto found = find_argument(call, key, false);
    if (!found.ok())
        return std::move(found).error();
    // Never null here: the argument was asked for as required, so absence has already returned an
    // error. A JSON null does get this far and is left to `channel_id`.
    const Json& value = *found.value();
    if (auto id = shell::channel_id(value))
        return shell::Channel(*call.app, *id);
    return Error(shell::channel_error(value));
}

Result<RawRequest> read_raw_request(Invocation& call) {
    const RawBodyRule* rule = raw_body_rule(call.name);
    if (rule == nullptr) {
        // Registration refuses this; a table built some other way still must not pass bytes on
        // unchecked.
        return Error(fmt::format("command {} takes no raw body", call.name));
    }
    if (!rule->header.empty()) {
        auto header = call.headers.find(std::string(rule->header));
        if (header == call.headers.end() || !is_visible_ascii(header->second)) {
            return Error(std::string(rule->missing_header));
        }
    }
    // Not const, because the bytes are moved out below instead of copying what may be a very large
    // body. The headers are copied, so the call keeps its own.
    Bytes* bytes = std::get_if<Bytes>(&call.payload);
    if (bytes == nullptr)
        return Error(std::string(rule->not_bytes));
    // The limit itself is still accepted: a picture of exactly 67'108'864 bytes passes, one byte
    // more does not.
    if (bytes->size() > rule->limit)
        return Error(std::string(rule->too_large));
    return RawRequest{std::move(*bytes), call.headers};
}

// `document_store` gives bytes; header "x-name", and `image_add` gives plain "bytes". A command
// without a rule must get through here too, because `add` describes the parameters before `insert`
// refuses the command.
std::string raw_request_type(std::string_view command) {
    const RawBodyRule* rule = raw_body_rule(command);
    if (rule == nullptr || rule->header.empty())
        return "bytes";
    return fmt::format("bytes; header \"{}\"", rule->header);
}

std::string type_path(const std::type_info& type) {
    std::string name = demangle(type);
    constexpr std::string_view k_root = "talvoria::";
    if (name.starts_with(k_root))
        name.erase(0, k_root.size());
    return name;
}

std::string type_name(const std::type_info& type) {
    std::string name = demangle(type);
    // Cuts after the last "::", so "talvoria::store::Db" becomes "Db"; a name without a namespace
    // is kept whole.
    auto separator = name.rfind("::");
    return separator == std::string::npos ? name : name.substr(separator + 2);
}

}  // namespace detail

const Command* CommandTable::find(std::string_view name) const {
    auto found = m_commands.find(name);
    return found == m_commands.end() ? nullptr : &found->second;
}

std::vector<const CommandInfo*> CommandTable::list() const {
    std::vector<const CommandInfo*> infos;
    infos.reserve(m_commands.size());
    for (const auto& [name, command] : m_commands)
        infos.push_back(&command.info);
    // The map has no order of its own, so sorting is what makes the list the same each time. The
    // pointers lead into the table and must not outlive it.
    std::sort(infos.begin(), infos.end(), [](const CommandInfo* left, const CommandInfo* right) {
        return left->name < right->name;
    });
    return infos;
}

void CommandTable::insert(Command command) {
    bool takes_raw_body =
        std::any_of(command.info.params.begin(), command.info.params.end(),
                    [](const ParamInfo& param) { return param.kind == ParamKind::Raw; });
    if (takes_raw_body && raw_body_rule(command.info.name) == nullptr) {
        throw std::logic_error("command " + command.info.name + " has no raw-body rule");
    }
    // A separate copy, because the command is moved in the next statement while the name is still
    // needed as the key and for the error text.
    auto name = command.info.name;
    // `emplace` does not replace an existing entry, so the first registration stays in the table
    // when the second one throws.
    if (!m_commands.emplace(name, std::move(command)).second) {
        throw std::logic_error("command " + name + " is registered twice");
    }
}

}  // namespace talvoria::commands
