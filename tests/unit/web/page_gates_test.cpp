/*
 * Checks the rules that decide who sees which page, using plain values with no server or request
 * involved. The peer and own address give a client type. That type, the token's validity and two
 * settings give a page for the main and the files route, the client type to show and whether to
 * clear the cookie. The log bundle has a gate of its own, which takes the type, the token and
 * alwaysToken but not disabledExternalLogin.
 */
#include "web/page_gates.hpp"

#include <gtest/gtest.h>

namespace orva {
namespace {

TEST(ClientType, JudgedOnThePeerAddress) {
    struct Case {
        const char* peer;
        const char* own;
        ClientType type;
    };
    const Case cases[] = {
        {"127.0.0.1", "10.0.0.2", ClientType::local},
        {"127.0.1.1", "10.0.0.2", ClientType::local},
        {"192.168.5.1", "10.0.0.2", ClientType::local},
        {"10.0.0.2", "10.0.0.2", ClientType::local},
        {"192.168.5.23", "10.0.0.2", ClientType::hotspot},
        {"10.0.0.5", "10.0.0.2", ClientType::remote},
        {"", "", ClientType::remote},
        {"127.0.0.2", "10.0.0.2", ClientType::remote},
        {"192.168.50.1", "10.0.0.2", ClientType::remote},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyClient(c.peer, c.own), c.type) << c.peer;
}

// peer x token x alwaysToken x disabledExternalLogin -> page, client_type, cookie cleared.
TEST(PageGates, MainAndFilesPageTable) {
    struct Case {
        ClientType client;
        bool tokenValid;
        bool alwaysToken;
        bool disabledExternalLogin;
        PageChoice main;
        const char* mainType;
        PageChoice files;
        bool cleared;  // on every page served
    };
    using C = ClientType;
    using P = PageChoice;
    // With disabledExternalLogin a remote client gets the main page under the type "hotspot", even
    // when alwaysToken is set, but the files page still asks for a login.
    const Case cases[] = {
        {C::local, false, false, false, P::index, "local", P::files, true},
        {C::hotspot, false, false, false, P::index, "hotspot", P::login, true},
        {C::remote, false, false, false, P::login, "remote", P::login, false},
        {C::remote, true, false, false, P::index, "remote", P::files, false},
        {C::remote, false, false, true, P::index, "hotspot", P::login, true},
        {C::local, false, false, true, P::index, "local", P::files, true},
        {C::local, false, true, false, P::login, "local", P::login, false},
        {C::local, true, true, false, P::index, "local", P::files, false},
        {C::hotspot, false, true, false, P::login, "hotspot", P::login, false},
        {C::hotspot, true, true, false, P::index, "hotspot", P::files, false},
        {C::remote, false, true, true, P::index, "hotspot", P::login, true},
    };
    for (const auto& c : cases) {
        const GateInputs in{c.client, c.tokenValid, c.alwaysToken, c.disabledExternalLogin};
        const auto main = mainPageGate(in);
        const auto files = filesPageGate(in);
        SCOPED_TRACE(clientTypeName(c.client) + " token " + std::to_string(c.tokenValid) + " always " +
                     std::to_string(c.alwaysToken) + " disabled " + std::to_string(c.disabledExternalLogin));
        EXPECT_EQ(main.page, c.main);
        EXPECT_EQ(main.clientType, c.mainType);
        EXPECT_EQ(files.page, c.files);
        // One column serves both pages, so it is compared just where a page is served. A hotspot
        // client without a token has its cookie cleared on the index, while its files request ends
        // at the login and is not compared.
        if (main.page != P::login) {
            EXPECT_EQ(main.clearCookie, c.cleared);
        }
        if (files.page != P::login) {
            EXPECT_EQ(files.clearCookie, c.cleared);
        }
    }
}

// The bundle admits local and hotspot clients as the main page does (before, a hotspot client
// needed a token).
TEST(PageGates, BundleAdmitsLocalAndHotspotClientsWithoutAlwaysToken) {
    EXPECT_TRUE(logDownloadAllowed(ClientType::local, false, false));
    EXPECT_FALSE(logDownloadAllowed(ClientType::local, false, true));
    EXPECT_TRUE(logDownloadAllowed(ClientType::hotspot, false, false));
    EXPECT_FALSE(logDownloadAllowed(ClientType::hotspot, false, true));
    EXPECT_TRUE(logDownloadAllowed(ClientType::hotspot, true, false));
    EXPECT_FALSE(logDownloadAllowed(ClientType::remote, false, false));
    EXPECT_TRUE(logDownloadAllowed(ClientType::remote, true, true));
}

}  // namespace
}  // namespace orva
