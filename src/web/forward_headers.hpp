#pragma once
// The header fields that cross the relay of a page's POST to the API: hop-by-hop fields stay on
// their own connection (both ways), lengths are set anew, and the browser's address fields and
// the forwarding secret are always the relay's own. Beast header: servers include it.

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace orva {

// Fields that belong to one connection (RFC 9110 7.6.1), and those a message names in its
// "Connection" field.
bool isHopByHopField(std::string_view name, const boost::beast::http::fields& message);

// What the API receives of a browser's request: its end-to-end fields (a later field of a name
// replacing an earlier one) without "Host", the length, "Expect", the address fields and the
// secret; then "X-Real-IP" and "X-Forwarded-For" set to `peer`, the forwarding secret and "Host".
boost::beast::http::fields forwardedRequestFields(const boost::beast::http::fields& browser, const std::string& peer,
                                                  const std::string& host);

// Copies the API answer's end-to-end fields into `browser`, without its length, "Server" and
// "Date" (the relay writes its own).
void copyRelayedFields(const boost::beast::http::fields& api, boost::beast::http::fields& browser);

}  // namespace orva
