#include "core/net_error.hpp"

#include "platform/text.hpp"

namespace talvoria::web {

namespace {

using platform::http::Failure;
using platform::http::FailureKind;

// The causes below the failure itself, lower-cased, each followed by a space. The failure's own
// text is left out because it holds the address, whose words must not choose the reason.
std::string cause_text(const Failure& failure) {
    std::string text;
    for (const std::string& cause : failure.causes) {
        text += platform::ascii_lower(cause);
        text += ' ';
    }
    return text;
}

bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string_view reason_for(const Failure& failure) {
    const std::string causes = cause_text(failure);
    if (failure.is_timeout())
        return ": it took too long to answer. Try again; if it keeps happening, check the "
               "connection (or the server's address).";
    // The client refuses such a request before sending it: the address is not what is wrong.
    if (failure.kind == FailureKind::InvalidRequest && mentions(causes, {"line break or nul"}))
        return ": a token or header to send with it holds a line break, so nothing was sent.";
    if (failure.kind == FailureKind::InvalidRequest ||
        mentions(causes, {"relative url", "invalid url"}))
        return ": the address isn't valid.";
    if (failure.kind == FailureKind::Redirect)
        return ": the site keeps redirecting.";
    if (mentions(causes, {"certificate", "tls", "ssl", "handshake"}))
        return ": the site's security certificate couldn't be checked.";
    if (mentions(causes, {"refused"}))
        return ": the server refused the connection (is it running?).";
    if (failure.kind == FailureKind::Body || failure.kind == FailureKind::Decode)
        return ": the connection was interrupted. Try again.";
    if (failure.is_connect() || failure.kind == FailureKind::Send)
        return ". Check your internet connection and try again.";
    return ". Try again in a moment.";
}

}  // namespace

std::string net_error(std::string_view prefix, const platform::http::Failure& failure) {
    std::string sentence(prefix);
    // These refusals are the client's own, and their cause is already a sentence of its own (the
    // address guard's) or a fragment that names the size.
    if (failure.kind == FailureKind::Blocked && !failure.causes.empty())
        return sentence + ". " + failure.causes.back();
    if ((failure.kind == FailureKind::TooLarge || failure.kind == FailureKind::WrongSize) &&
        !failure.causes.empty())
        return sentence + ": " + failure.causes.back() + ", so it was refused.";
    sentence += reason_for(failure);
    return sentence;
}

}  // namespace talvoria::web
