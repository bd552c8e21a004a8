/*
 * Turns a failed reply into a sentence for the user. `success_body` and `check_status` join two
 * parts: a fixed sentence chosen from the status and from whether a key was sent, and the
 * provider's own words dug out of the error body. `hosted_error` shares that digging but has its
 * own sentences for the account service. Bodies that can't be read give an empty message, so a
 * failed status still yields a sentence.
 */
#include "cloud/provider_errors.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "cloud/text.hpp"
#include "platform/text.hpp"

namespace talvoria::cloud {

namespace {

// A provider's message is cut to this many characters.
constexpr std::size_t k_message_limit = 300;

// The message of an error body before it is cut.
std::string whole_message(std::string_view body) {
    Json parsed = platform::parse_lenient(body).value_or(nullptr);
    // Some errors come wrapped in an array; its first element is then read as the body. The
    // element is copied into a new value first because it belongs to the array being overwritten.
    if (parsed.is_array())
        parsed = parsed.empty() ? Json(nullptr) : Json(parsed.front());

    // Looks in error.message, then "message", then "Message". The first one found decides, so if
    // it isn't text the message is empty and the later places are not tried.
    const Json* error = platform::find_member(parsed, "error");
    const Json* found = error != nullptr ? platform::find_member(*error, "message") : nullptr;
    if (found == nullptr)
        found = platform::find_member(parsed, "message");
    if (found == nullptr)
        found = platform::find_member(parsed, "Message");
    std::string message = found != nullptr && found->is_string() ? found->get<std::string>() : "";

    // OpenRouter passes the upstream provider's own body along; its message says more.
    const Json* metadata = error != nullptr ? platform::find_member(*error, "metadata") : nullptr;
    const Json* raw = metadata != nullptr ? platform::find_member(*metadata, "raw") : nullptr;
    if (raw != nullptr && raw->is_string()) {
        const std::string& raw_text = raw->get_ref<const std::string&>();
        // The raw text is read as an error body of its own, so nested bodies unwrap one level per
        // call. The recursion ends because each inner text is only a part of the outer one.
        std::string inner(platform::first_characters(whole_message(raw_text), k_message_limit));
        // Raw text without a readable message, such as a plain line, is used as it stands.
        if (inner.empty())
            inner = std::string(platform::trim_white_space(raw_text));
        if (!inner.empty()) {
            // "Provider returned error" with an inner "Model overloaded" gives "Provider returned
            // error: Model overloaded". Equal texts are shown once. The joined text may pass the
            // limit; `provider_message` cuts it.
            if (message.empty())
                message = std::move(inner);
            else if (message != inner)
                message = fmt::format("{}: {}", message, inner);
        }
    }
    return message;
}

constexpr std::string_view k_key_refused =
    "The API key was refused (wrong, expired, or without access)";

std::string_view status_sentence(int status, std::string_view message, KeySent sent) {
    // Must come before the general 400 sentence, since a 400 can also be about the key: "API key
    // not valid" matches in any letter case. The message arrives already cut, so only its first
    // 300 characters are searched.
    const bool about_the_key =
        status == 401 || status == 403 ||
        (status == 400 && platform::ascii_lower(message).find("api key") != std::string::npos);
    if (about_the_key && sent == KeySent::No)
        return "The server asks for an API key, and none is saved for this connection (a reset "
               "keychain loses its keys). Enter the key again in Settings";
    if (about_the_key)
        return k_key_refused;
    if (status >= 300 && status <= 399)
        return "The server sent the request somewhere else; enter its final address (redirects "
               "aren't followed, so keys stay with the address they were saved for)";
    if (status == 400)
        return "The provider rejected the request. Try again; if it happens again, start a new "
               "chat or choose another model";
    if (status == 402)
        return "The account has no credit left";
    if (status == 404)
        return "That model isn't available with this key";
    if (status == 429)
        return "Too many requests or quota used up; wait a moment or check your plan";
    if (status >= 500 && status <= 599)
        return "The provider is having problems; try again shortly";
    return "The provider returned an error";
}

}  // namespace

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::string provider_message(std::string_view body) {
    return std::string(platform::first_characters(whole_message(body), k_message_limit));
}

Status check_status(int status, std::string_view body, KeySent sent) {
    if (is_success(status))
        return ok();
    // A 429 with the message "Slow down" ends in "(HTTP 429): Slow down"; without a message the
    // sentence closes with "(HTTP 429)." instead.
    const std::string message = provider_message(body);
    std::string_view sentence = status_sentence(status, message, sent);
    if (message.empty())
        return fail("{} (HTTP {}).", sentence, status);
    return fail("{} (HTTP {}): {}", sentence, status, message);
}

std::string hosted_error(int status, std::string_view body) {
    if (status == 401)
        return "Your sign-in has ended. Sign in again on the Account page to use hosted models.";
    const std::string message = provider_message(body);
    // The body is parsed again because `provider_message` gives back only the text, and the reset
    // time is a member of its own. "Limit reached." with "resetsAt" set to "18:00" becomes "Limit
    // reached. It resets 18:00."
    Json parsed = platform::parse_lenient(body).value_or(nullptr);
    const Json* resets = platform::find_member(parsed, "resetsAt");
    if (resets != nullptr && resets->is_string() && !resets->get_ref<const std::string&>().empty())
        return fmt::format("{} It resets {}.", message, resets->get_ref<const std::string&>());
    if (!message.empty())
        return message;
    return fmt::format("Hosted models aren't available right now (HTTP {}).", status);
}

Result<std::string> success_body(const platform::http::Response& response, KeySent sent) {
    // Leaves with the error for any status outside 200-299, so the body below is returned only for
    // a success.
    TRY(check_status(response.status, response.body, sent));
    return response.body;
}

}  // namespace talvoria::cloud
