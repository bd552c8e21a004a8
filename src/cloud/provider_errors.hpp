#pragma once

// The sentences for a provider's refusal: the status's sentence with the provider's own message,
// and the account service's sentences for hosted models.

#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace talvoria::cloud {

// The start of the sentence for a request that got no reply; the transport's reason follows it.
inline constexpr std::string_view k_unreachable = "Couldn't reach the provider";

// Whether a status is 200-299.
bool is_success(int status);

// The provider's own message in an error body (cut to 300 characters), or empty text.
std::string provider_message(std::string_view body);

// Whether a request carried a key. A server that refuses a request sent without one is not
// refusing a key: it asks for one that is not saved (a custom server's key lost with a reset
// keychain, or never entered).
enum class KeySent { Yes, No };

// Success for a status 200-299; otherwise the sentence for the status with the provider's message.
Status check_status(int status, std::string_view body, KeySent sent = KeySent::Yes);

// The sentence for a failed request to the account service's hosted models.
std::string hosted_error(int status, std::string_view body);

// The body of a successful response, or the `check_status` sentence.
Result<std::string> success_body(const platform::http::Response& response,
                                 KeySent sent = KeySent::Yes);

}  // namespace talvoria::cloud
