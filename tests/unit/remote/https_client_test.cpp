/*
 * Runs HttpsClient against a local HTTPS stub and checks trust, redirects, status handling, size
 * caps, stalls and cancellation. A case registers its route on the stub, then calls getText, which
 * returns status and body, or fetch, which downloads through a file descriptor and hands back the
 * file's content beside the error text. Failures surface as HttpsError, seen either as a throw or
 * as non-empty error text. The stub's hit and connection counters tell whether a refused request
 * got as far as the server.
 */
#include "remote/https_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/files.hpp"
#include "support/https_stub.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::HttpsStub;
using test::StubRoute;

class HttpsClientTest : public ::testing::Test {
protected:
    HttpsClient trusting() const { return HttpsClient(HttpsClientOptions{stub.caFile()}); }

    // Downloads into a fresh file; the file's content, or the error's text.
    std::pair<std::string, std::string> fetch(const std::string& path, DownloadLimits limits = {}) {
        // The same name serves repeated fetches within one test, so O_TRUNC matters: without it,
        // bytes of an earlier download could pass for those of a later, refused one.
        const auto file = dir / "out";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string error;
        try {
            trusting().download(stub.baseUrl() + path, fd, limits);
        } catch (const HttpsError& e) {
            error = e.what();
        }
        ::close(fd);
        return {test::readAll(file), error};
    }

    HttpsStub stub;
    test::TempDir dir{"orva-https"};
};

TEST_F(HttpsClientTest, TextComesWhateverItsStatus) {
    stub.set("/a.json", StubRoute{503, "down", {}, {}, {}, {}});
    const TextAnswer answer = trusting().getText(stub.baseUrl() + "/a.json", 4s);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "down");
}

TEST_F(HttpsClientTest, ServerOutsideTheTrustedAuthoritiesIsRefused) {
    stub.set("/a.json", "{}");
    EXPECT_THROW(HttpsClient().getText(stub.baseUrl() + "/a.json", 4s), HttpsError);
    // Trust is settled during the TLS handshake, before a request is sent, so the route sees no
    // hit.
    EXPECT_EQ(stub.hits("/a.json"), 0);
}

TEST_F(HttpsClientTest, PlainHttpIsNeverRequested) {
    stub.set("/a.json", "{}");
    // This points at the stub's own listening port, so zero connections means the client refused
    // before connecting, not that nobody was there.
    const std::string plain = "http://127.0.0.1:" + std::to_string(stub.port()) + "/a.json";
    EXPECT_THROW(trusting().getText(plain, 4s), HttpsError);
    EXPECT_EQ(stub.connections(), 0);
    for (const char* address : {"ftp://127.0.0.1/x", "HTTP://127.0.0.1/x", "https://", "file:///etc/passwd"}) {
        EXPECT_FALSE(isHttpsAddress(address)) << address;
    }
    EXPECT_TRUE(isHttpsAddress("HTTPS://127.0.0.1/x"));
}

TEST_F(HttpsClientTest, RedirectsAreFollowedOverHttpsOnly) {
    stub.set("/final", "package");
    stub.set("/moved", StubRoute{302, "", {}, stub.baseUrl() + "/final", {}, {}});
    EXPECT_EQ(fetch("/moved").first, "package");

    stub.set("/downgrade",
             StubRoute{302, "", {}, "http://127.0.0.1:" + std::to_string(stub.port()) + "/final", {}, {}});
    const auto [content, error] = fetch("/downgrade");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(content, "");
    // The single hit belongs to the first fetch; the redirect to plain HTTP added none.
    EXPECT_EQ(stub.hits("/final"), 1);
}

TEST_F(HttpsClientTest, PackageMustBeAnsweredWithSuccess) {
    stub.set("/gone", StubRoute{404, "<html>not here</html>", {}, {}, {}, {}});
    const auto [content, error] = fetch("/gone");
    EXPECT_NE(error.find("404"), std::string::npos) << error;
    // The body of an error page must not end up in the package file.
    EXPECT_EQ(content, "");
}

TEST_F(HttpsClientTest, ShortBodyIsAnError) {
    stub.set("/short", StubRoute{200, std::string(1000, 'x'), {}, {}, {}, 5000});
    EXPECT_FALSE(fetch("/short").second.empty());
}

TEST_F(HttpsClientTest, StalledTransferEndsAtTheStallLimit) {
    stub.set("/slow", StubRoute{200, std::string(10000, 'x'), {}, {}, 100, {}});
    DownloadLimits limits;
    limits.stallTime = 1s;
    const auto start = std::chrono::steady_clock::now();
    const auto [content, error] = fetch("/slow", limits);
    EXPECT_FALSE(error.empty());
    // Bytes that came before the stall stay in the file, so a caller must judge success by the
    // error, not by the file having content.
    EXPECT_EQ(content.size(), 100u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpsClientTest, SizeCapsHoldWithAndWithoutAnnouncedLength) {
    DownloadLimits limits;
    limits.maxBytes = 4096;
    stub.set("/big", std::string(8192, 'x'));
    EXPECT_FALSE(fetch("/big", limits).second.empty());
    stub.set("/exact", std::string(4096, 'x'));
    // The cap is inclusive: 4096 bytes pass under a limit of 4096.
    EXPECT_EQ(fetch("/exact", limits).first.size(), 4096u);

    stub.set("/text", std::string(kMaxTextAnswerBytes + 1, 'x'));
    EXPECT_THROW(trusting().getText(stub.baseUrl() + "/text", 4s), HttpsError);
}

TEST_F(HttpsClientTest, StopEndsATransferUnderWay) {
    stub.set("/held", StubRoute{200, std::string(10000, 'x'), {}, {}, 10, {}});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The 30 s timeout lies far beyond the 5 s checked below, so an early end can only come from
    // the stop callback, whose flag turns true after about 300 ms.
    EXPECT_THROW(trusting().getText(stub.baseUrl() + "/held", 30s, [&] { return stop.load(); }), HttpsError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
}

}  // namespace
}  // namespace orva
