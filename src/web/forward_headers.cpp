/*
 * Decides which header fields pass between a browser's connection and the API's. Both copying
 * functions ask isHopByHopField first, handing it the whole message the field came from, because
 * that message's own "Connection" field can mark further names. On the way to the API the relay's
 * own fields are written after the loop; on the way back, fields are added to what the answer
 * already holds.
 */
#include "web/forward_headers.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "serving/client_address.hpp"

namespace orva {

namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kHopByHop[] = {
    "Connection", "Keep-Alive",         "Proxy-Connection",   "TE", "Trailer", "Transfer-Encoding",
    "Upgrade",    "Proxy-Authenticate", "Proxy-Authorization"};

beast::string_view view(std::string_view text) { return {text.data(), text.size()}; }

bool namedIn(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        if (beast::iequals(view(name), view(n))) return true;
    }
    return false;
}

}  // namespace

bool isHopByHopField(std::string_view name, const http::fields& message) {
    for (auto fixed : kHopByHop) {
        if (beast::iequals(view(name), view(fixed))) return true;
    }
    // A message may carry several "Connection" fields, each a comma-separated list: "Connection:
    // close, X-Trace" makes X-Trace hop-by-hop for this message, in any letter case.
    const auto [first, last] = message.equal_range(http::field::connection);
    for (auto field = first; field != last; ++field) {
        for (const auto& token : http::token_list(field->value())) {
            if (beast::iequals(token, view(name))) return true;
        }
    }
    return false;
}

http::fields forwardedRequestFields(const http::fields& browser, const std::string& peer, const std::string& host) {
    http::fields out;
    for (const auto& field : browser) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        if (isHopByHopField(name, browser)) continue;
        if (namedIn(name, {"Host", "Content-Length", "Expect", "X-Forwarded-For", kRealIpHeader, kForwardSecretHeader}))
            continue;
        out.set(field.name_string(), field.value());
    }
    out.set(view(kRealIpHeader), peer);
    out.set("X-Forwarded-For", peer);
    out.set(view(kForwardSecretHeader), forwardingSecret());
    out.set(http::field::host, host);
    return out;
}

void copyRelayedFields(const http::fields& api, http::fields& browser) {
    for (const auto& field : api) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        if (isHopByHopField(name, api)) continue;
        if (namedIn(name, {"Content-Length", "Server", "Date"})) continue;
        // Insert keeps repeats where set would keep one: two "Set-Cookie" fields of the API both
        // reach the browser.
        browser.insert(field.name_string(), field.value());
    }
}

}  // namespace orva
