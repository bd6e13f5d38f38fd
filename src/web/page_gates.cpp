/*
 * Maps a client's address to a type and combines that type with the token state and two settings
 * into a page decision. Both page gates start from the default decision, the login page with the
 * cookie kept, and change it only once the client is admitted.
 */
#include "web/page_gates.hpp"

namespace orva {

std::string clientTypeName(ClientType type) {
    switch (type) {
        case ClientType::local:
            return "local";
        case ClientType::hotspot:
            return "hotspot";
        case ClientType::remote:
            break;
    }
    return "remote";
}

ClientType classifyClient(std::string_view peer, std::string_view ownAddress) {
    if (peer == "127.0.0.1" || peer == "127.0.1.1" || peer == "192.168.5.1" || (!peer.empty() && peer == ownAddress)) {
        return ClientType::local;
    }
    if (peer.starts_with("192.168.5.")) return ClientType::hotspot;
    return ClientType::remote;
}

PageDecision mainPageGate(const GateInputs& in) {
    PageDecision decision;
    decision.clientType = clientTypeName(in.clientType);
    const bool byAddress = in.clientType != ClientType::remote && !in.alwaysToken;
    if (!byAddress && !in.tokenValid && !in.disabledExternalLogin) return decision;
    decision.page = PageChoice::index;
    // A local client keeps its type here, and a valid token keeps a remote client "remote".
    if (in.disabledExternalLogin && !in.tokenValid && in.clientType != ClientType::local) {
        decision.clientType = clientTypeName(ClientType::hotspot);
    }
    decision.clearCookie = !in.tokenValid;
    return decision;
}

PageDecision filesPageGate(const GateInputs& in) {
    PageDecision decision;
    decision.clientType = clientTypeName(in.clientType);
    if (!in.tokenValid && !(in.clientType == ClientType::local && !in.alwaysToken)) return decision;
    decision.page = PageChoice::files;
    decision.clearCookie = !in.tokenValid;
    return decision;
}

bool logDownloadAllowed(ClientType clientType, bool tokenValid, bool alwaysToken) {
    return tokenValid || (clientType != ClientType::remote && !alwaysToken);
}

}  // namespace orva
