#pragma once

// The command table and the one generic wrapper that serves every command: it reads the command's
// parameters from the call in their declared order, borrows the shared state the command needs,
// runs the command's function and answers the call once.
//
// A command module registers its commands in a function the table calls at start:
//
//     void register_commands(CommandTable& table) {
//         table.add("memory_add", memory_add, state<store::Db>(), arg<std::string>("text"),
//                   arg<std::string>("origin"), arg<std::optional<std::string>>("conversationId"));
//     }
//
// with `Result<store::Memory> memory_add(store::Db& db, std::string text, std::string
// origin, std::optional<std::string> conversation_id)`. The function receives one value per
// parameter, in the order given:
//
//   arg<T>("key")        JSON argument under `key`, read as T (see platform/json.hpp for the
//                        types); std::optional<T> makes it optional (absent or null: not given)
//   state<S>()           S&, the shared instance of S from the application's state registry
//   app_handle()         shell::AppHandle&
//   channel<T>("key")    shell::Channel, the page's channel passed under `key`; T is the type of
//                        the values the command sends through it
//   raw_request()        RawRequest, the payload bytes and headers, checked by the rules of the
//                        raw-body commands below
//
// A function returning Task<...> is asynchronous: it runs as a task on the shared runtime and its
// parameters are read there. Any other function is synchronous and runs on the event-loop thread.
// The function returns its value alone, a Result<T> (an error answers its message), void or
// Status (both answer null). std::optional<T> answers null when empty; shell::Bytes answers raw
// bytes; every other value is written as JSON through its to_json, members in the order it writes
// them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/call.hpp"

namespace talvoria::commands {

using platform::Task;
using shell::Bytes;
using shell::Headers;
using shell::Json;

enum class Mode { Sync, Async };

enum class ParamKind { Json, State, App, Channel, Raw };

// How one parameter is read, in the notation of the command table.
struct ParamInfo {
    ParamKind kind;
    // The JSON key of an argument or channel; the type name of a state; empty otherwise.
    std::string key;
    // "text", "uint64?", "[int64]", "{text: text}", "store::Memory", "channel of text",
    // "bytes; header \"x-id\""; empty for a state and the application handle.
    std::string type;

    bool operator==(const ParamInfo&) const = default;
};

struct CommandInfo {
    std::string name;
    Mode mode;
    std::vector<ParamInfo> params;
    // "null", "text", "text or null", "[store::Memory]", "bytes" ...
    std::string answer;
    // Whether an argument refuses a member given twice, so that the call's JSON text is kept.
    bool reads_text = false;
};

// The body of a raw-body command, after the checks of its rule have passed.
struct RawRequest {
    Bytes bytes;
    Headers headers;
};

// One call while it is served: owned by the dispatcher (synchronous commands) or by the task.
struct Invocation {
    shell::AppHandle* app;
    std::string name;
    shell::Payload payload;
    Headers headers;
    shell::Responder responder;
    // The payload's JSON text, kept only for a command whose CommandInfo::reads_text is set.
    std::string text = {};
};

// ---- the texts of argument failures -------------------------------------------------------------

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view inner);
std::string missing_state_error(std::string_view command, const std::type_info& state);

// ---- raw-body rules -----------------------------------------------------------------------------

// The checks of a raw-body command, in the order they are made: its header, then the payload's
// kind, then its size.
struct RawBodyRule {
    std::string_view command;
    std::string_view header;          // empty: the command takes no header
    std::string_view missing_header;  // answered when the header is absent or not visible ASCII
    std::string_view not_bytes;       // answered when the payload is a JSON object
    std::size_t limit;                // the largest accepted payload, in bytes
    std::string_view too_large;
};

// The rule of `command`, or null for a command that takes no raw body.
const RawBodyRule* raw_body_rule(std::string_view command);

// ---- parameter readers (non-template halves) ----------------------------------------------------

namespace detail {

// The argument under `key`: null when an optional one is absent. Fails with the wrapped texts.
Result<const Json*> find_argument(const Invocation& call, std::string_view key, bool optional);
Result<shell::Channel> read_channel(Invocation& call, std::string_view key);
Result<RawRequest> read_raw_request(Invocation& call);
std::string raw_request_type(std::string_view command);

// "talvoria::store::Memory" becomes "store::Memory".
std::string type_path(const std::type_info& type);
// "talvoria::platform::ChatCancels" becomes "ChatCancels".
std::string type_name(const std::type_info& type);

template <typename T, template <typename...> class Template>
inline constexpr bool is_instance = false;
template <template <typename...> class Template, typename... Args>
inline constexpr bool is_instance<Template<Args...>, Template> = true;

template <typename T>
struct ResultTraits {
    static constexpr bool is_result = false;
    using Value = T;
};
template <typename T>
struct ResultTraits<Result<T>> {
    static constexpr bool is_result = true;
    using Value = T;
};

template <typename T>
struct TaskTraits {
    static constexpr bool is_task = false;
    using Value = T;
};
template <typename T>
struct TaskTraits<Task<T>> {
    static constexpr bool is_task = true;
    using Value = T;
};

// The table notation of a JSON type.
template <typename T>
std::string describe_type() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "int64";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return "uint16";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "uint32";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "uint64";
    } else if constexpr (std::is_same_v<T, double>) {
        return "float64";
    } else if constexpr (std::is_same_v<T, Json>) {
        return "JSON";
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return "bytes";
    } else if constexpr (is_instance<T, std::optional>) {
        return describe_type<typename T::value_type>() + "?";
    } else if constexpr (is_instance<T, std::vector>) {
        return "[" + describe_type<typename T::value_type>() + "]";
    } else if constexpr (is_instance<T, std::map>) {
        static_assert(std::is_same_v<typename T::key_type, std::string>, "maps are keyed by text");
        return "{text: " + describe_type<typename T::mapped_type>() + "}";
    } else if constexpr (is_instance<T, std::pair>) {
        return "[" + describe_type<typename T::first_type>() + ", " +
               describe_type<typename T::second_type>() + "]";
    } else {
        static_assert(std::is_class_v<T> || std::is_enum_v<T>,
                      "not a type a command can read or answer");
        return type_path(typeid(T));
    }
}

// The table notation of what a function returning R answers.
template <typename R>
std::string describe_answer() {
    using Value = typename ResultTraits<typename TaskTraits<R>::Value>::Value;
    if constexpr (std::is_void_v<Value>) {
        return "null";
    } else if constexpr (is_instance<Value, std::optional>) {
        return describe_type<typename Value::value_type>() + " or null";
    } else {
        return describe_type<Value>();
    }
}

template <typename T>
void answer_value(shell::Responder& responder, T&& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Bytes>) {
        responder.answer_bytes(Bytes(std::forward<T>(value)));
    } else {
        responder.answer_json(Json(std::forward<T>(value)));
    }
}

template <typename R>
void answer_result(shell::Responder& responder, R&& result) {
    using Plain = std::remove_cvref_t<R>;
    if constexpr (ResultTraits<Plain>::is_result) {
        if (!result.ok()) {
            responder.answer_error(std::move(result).error().message);
        } else if constexpr (std::is_void_v<typename ResultTraits<Plain>::Value>) {
            responder.answer_json(nullptr);
        } else {
            answer_value(responder, std::move(result).value());
        }
    } else {
        answer_value(responder, std::forward<R>(result));
    }
}

}  // namespace detail

// ---- parameter kinds ----------------------------------------------------------------------------

template <typename T>
struct JsonArg {
    static_assert(platform::JsonReadable<T>, "this type cannot be read from JSON");
    static_assert(!std::is_same_v<T, Bytes>, "raw bytes come through raw_request()");
    using Value = T;

    std::string key;

    ParamInfo info(std::string_view) const {
        return {ParamKind::Json, key, detail::describe_type<T>()};
    }
    static constexpr bool reads_text = platform::refuses_repeated_members<T>;

    Result<T> read(Invocation& call) const {
        auto found = detail::find_argument(call, key, detail::is_instance<T, std::optional>);
        if (!found.ok())
            return std::move(found).error();
        if (found.value() == nullptr)
            return T();  // an optional argument that is absent
        if constexpr (platform::refuses_repeated_members<T>) {
            if (auto repeated = platform::repeated_member_within(call.text, key)) {
                return Error(
                    invalid_args_error(key, call.name, platform::json_duplicate_field(*repeated)));
            }
        }
        auto value = platform::read_json<T>(*found.value());
        if (!value.ok())
            return Error(invalid_args_error(key, call.name, value.error().message));
        return value;
    }

    static T&& pass(T& value) { return std::move(value); }
};

template <typename S>
struct StateParam {
    using Value = S*;

    ParamInfo info(std::string_view) const {
        return {ParamKind::State, detail::type_name(typeid(S)), ""};
    }

    Result<S*> read(Invocation& call) const {
        if (S* instance = call.app->state().template try_get<S>())
            return instance;
        return Error(missing_state_error(call.name, typeid(S)));
    }

    static S& pass(S* value) { return *value; }
};

struct AppParam {
    using Value = shell::AppHandle*;

    ParamInfo info(std::string_view) const { return {ParamKind::App, "", ""}; }
    Result<shell::AppHandle*> read(Invocation& call) const { return call.app; }
    static shell::AppHandle& pass(shell::AppHandle* value) { return *value; }
};

template <typename T>
struct ChannelParam {
    using Value = shell::Channel;

    std::string key;

    ParamInfo info(std::string_view) const {
        return {ParamKind::Channel, key, "channel of " + detail::describe_type<T>()};
    }
    Result<shell::Channel> read(Invocation& call) const { return detail::read_channel(call, key); }
    // The wrapper's copy, which outlives the command also while it is suspended.
    static shell::Channel& pass(shell::Channel& value) { return value; }
};

struct RawParam {
    using Value = RawRequest;

    ParamInfo info(std::string_view command) const {
        return {ParamKind::Raw, "", detail::raw_request_type(command)};
    }
    Result<RawRequest> read(Invocation& call) const { return detail::read_raw_request(call); }
    static RawRequest&& pass(RawRequest& value) { return std::move(value); }
};

template <typename T>
JsonArg<T> arg(std::string key) {
    return JsonArg<T>{std::move(key)};
}

template <typename S>
StateParam<S> state() {
    return {};
}

inline AppParam app_handle() {
    return {};
}

template <typename T>
ChannelParam<T> channel(std::string key) {
    return ChannelParam<T>{std::move(key)};
}

inline RawParam raw_request() {
    return {};
}

// ---- the generic wrapper ------------------------------------------------------------------------

namespace detail {

template <typename... Params>
using Slots = std::tuple<std::optional<typename Params::Value>...>;

// Reads the parameters in order; the first failure answers its error and stops the reading.
template <typename... Params, std::size_t... Index>
bool read_params(Invocation& call, const std::tuple<Params...>& params, Slots<Params...>& slots,
                 std::index_sequence<Index...>) {
    [[maybe_unused]] auto read_one = [&]<std::size_t I>() {
        auto value = std::get<I>(params).read(call);
        if (!value.ok()) {
            call.responder.answer_error(std::move(value).error().message);
            return false;
        }
        std::get<I>(slots).emplace(std::move(value).value());
        return true;
    };
    return (read_one.template operator()<Index>() && ...);
}

template <typename F, typename... Params, std::size_t... Index>
decltype(auto) call_function(const F& function, Slots<Params...>& slots,
                             std::index_sequence<Index...>) {
    return std::invoke(function, Params::pass(*std::get<Index>(slots))...);
}

// Whether the parameter must see the call's JSON text.
template <typename Param>
constexpr bool reads_text() {
    if constexpr (requires { Param::reads_text; })
        return Param::reads_text;
    else
        return false;
}

template <typename F, typename... Params>
using ReturnOf =
    std::invoke_result_t<const F&,
                         decltype(Params::pass(std::declval<typename Params::Value&>()))...>;

template <typename F, typename... Params>
void run_sync(const F& function, const std::tuple<Params...>& params, Invocation& call) {
    auto order = std::index_sequence_for<Params...>{};
    Slots<Params...> slots;
    if (!read_params(call, params, slots, order))
        return;
    if constexpr (std::is_void_v<ReturnOf<F, Params...>>) {
        call_function<F, Params...>(function, slots, order);
        call.responder.answer_json(nullptr);
    } else {
        answer_result(call.responder, call_function<F, Params...>(function, slots, order));
    }
}

template <typename F, typename... Params>
Task<void> run_async(const F& function, const std::tuple<Params...>& params, Invocation& call) {
    auto order = std::index_sequence_for<Params...>{};
    Slots<Params...> slots;
    if (!read_params(call, params, slots, order))
        co_return;
    using Awaited = typename TaskTraits<ReturnOf<F, Params...>>::Value;
    if constexpr (std::is_void_v<Awaited>) {
        co_await call_function<F, Params...>(function, slots, order);
        call.responder.answer_json(nullptr);
    } else {
        auto result = co_await call_function<F, Params...>(function, slots, order);
        answer_result(call.responder, std::move(result));
    }
}

}  // namespace detail

struct Command {
    CommandInfo info;
    // Exactly one of the two is set, by the command's mode. Both leave the call answered, except
    // when an exception escapes, which the dispatcher answers.
    std::function<void(Invocation&)> run_sync;
    std::function<Task<void>(Invocation&)> run_async;
};

// The commands by name. Built once at start and read-only afterwards; a table must outlive every
// call it dispatched.
class CommandTable {
public:
    template <typename F, typename... Params>
    void add(std::string name, F function, Params... params) {
        using Returned = detail::ReturnOf<F, Params...>;
        Command command;
        command.info.name = std::move(name);
        command.info.answer = detail::describe_answer<Returned>();
        (command.info.params.push_back(params.info(command.info.name)), ...);
        command.info.reads_text = (detail::reads_text<Params>() || ...);
        if constexpr (detail::TaskTraits<Returned>::is_task) {
            command.info.mode = Mode::Async;
            command.run_async = [function = std::move(function),
                                 params = std::make_tuple(std::move(params)...)](Invocation& call) {
                return detail::run_async(function, params, call);
            };
        } else {
            command.info.mode = Mode::Sync;
            command.run_sync = [function = std::move(function),
                                params = std::make_tuple(std::move(params)...)](Invocation& call) {
                detail::run_sync(function, params, call);
            };
        }
        insert(std::move(command));
    }

    // The command named exactly `name` (case-sensitive, no trimming), or null.
    const Command* find(std::string_view name) const;

    // Every command, ordered by name.
    std::vector<const CommandInfo*> list() const;
    std::size_t size() const { return m_commands.size(); }

private:
    // Refuses a second command of the same name, and a raw request parameter on a command
    // without a raw-body rule: both are programming errors.
    void insert(Command command);

    std::unordered_map<std::string, Command, platform::TextHash, std::equal_to<>> m_commands;
};

}  // namespace talvoria::commands
