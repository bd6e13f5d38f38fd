#pragma once
// How a server judges the client address of a request, the address the token rule sees.

#include <functional>
#include <string>
#include <string_view>

namespace orva {

// The header the web UI server adds when it forwards a page request to the API, holding the
// browser's address; believed only together with kForwardSecretHeader.
inline constexpr std::string_view kRealIpHeader = "X-Real-IP";
// Holds this process's forwarding secret: proof that the forwarder is our own web UI server and
// not some other local process.
inline constexpr std::string_view kForwardSecretHeader = "X-Orva-Forward-Secret";

// The per-process secret (64 hex characters from RAND_bytes), made on first use.
const std::string& forwardingSecret();

// Maps the socket's peer address (dotted text) to the address a server works with. Servers take
// one so tests on 127.0.0.1 can play any client; the default is the identity.
using PeerAddressMapper = std::function<std::string(const std::string& socketPeer)>;

bool isLoopbackAddress(std::string_view address);  // 127.0.0.0/8 as text, or ::1
// Where the gateway's own programs connect from: "127.0.0.1", and "127.0.1.1", which its host
// name stands for.
bool isOwnHostAddress(std::string_view address);

// The client address of an HTTP request: the "X-Real-IP" value when the peer is a loopback
// address and the request proves with the forwarding secret that our own web UI server sent it;
// in every other case the peer's own address.
std::string judgeClientAddress(std::string_view peerAddress, std::string_view realIpHeader,
                               std::string_view forwardSecretHeader);

}  // namespace orva
