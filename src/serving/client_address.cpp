/*
 * Decides which address a request counts as coming from: the socket's peer, or the forwarded one
 * when a loopback peer also presents this process's secret.
 */
#include "serving/client_address.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace orva {

const std::string& forwardingSecret() {
    // The static is initialised once even under concurrent first calls; if the random source
    // fails, the exception leaves it unset and the next call tries again.
    static const std::string secret = [] {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The random source failed");
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
        return out;
    }();
    return secret;
}

bool isLoopbackAddress(std::string_view address) { return address.starts_with("127.") || address == "::1"; }

bool isOwnHostAddress(std::string_view address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

std::string judgeClientAddress(std::string_view peerAddress, std::string_view realIpHeader,
                               std::string_view forwardSecretHeader) {
    if (!realIpHeader.empty() && isLoopbackAddress(peerAddress)) {
        const std::string& secret = forwardingSecret();
        // The sizes must match first, as CRYPTO_memcmp reads that many bytes from both sides; its
        // time does not depend on where they differ.
        if (forwardSecretHeader.size() == secret.size() &&
            CRYPTO_memcmp(forwardSecretHeader.data(), secret.data(), secret.size()) == 0) {
            return std::string(realIpHeader);
        }
    }
    return std::string(peerAddress);
}

}  // namespace orva
