#pragma once
// Who may see which page: the client type judged on the socket peer, and the gates of the main
// page, the files page and the diagnostic bundle. Pure functions, so every row of the gate table
// is tested without sockets.

#include <string>
#include <string_view>

namespace orva {

enum class ClientType { local, hotspot, remote };

std::string clientTypeName(ClientType type);

// "local": 127.0.0.1, 127.0.1.1, 192.168.5.1 or the gateway's own primary address; "hotspot":
// any other 192.168.5. address; "remote": everything else, the empty address included.
ClientType classifyClient(std::string_view peer, std::string_view ownAddress);

struct GateInputs {
    ClientType clientType = ClientType::remote;
    bool tokenValid = false;
    bool alwaysToken = true;
    bool disabledExternalLogin = false;
};

enum class PageChoice { login, index, files };

struct PageDecision {
    PageChoice page = PageChoice::login;
    // The client type the page is given.
    std::string clientType;
    // An invalid or missing token: the answer clears the cookie (on a served page only).
    bool clearCookie = false;
};

// Local or hotspot without alwaysToken, a valid token, or disabledExternalLogin admit; a remote
// client admitted by the setting alone is shown as "hotspot".
PageDecision mainPageGate(const GateInputs& in);

// Local without alwaysToken, or a valid token.
PageDecision filesPageGate(const GateInputs& in);

// Local or hotspot without alwaysToken, as the main page (whose hotspot clients are the gateway's
// own field engineers), or a valid token.
bool logDownloadAllowed(ClientType clientType, bool tokenValid, bool alwaysToken);

}  // namespace orva
