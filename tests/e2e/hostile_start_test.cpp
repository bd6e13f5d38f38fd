// The real service against a careless or hostile data folder and hostile first requests: it starts
// where it can (a bad value falls back, a bad file is skipped, a stranger's link is not followed, leftovers
// are removed), refuses with one clear line where it cannot, and no request ends it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "core/buildparams_data.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "support/reconnecting_idlers.hpp"
#include "support/websocket_test_client.hpp"

namespace orva::e2e {
namespace {

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string deepJson(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The first number after `prefix` in `text`, or 0.
int numberAfter(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
}

// How often `part` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

Json login(int port, const std::string& password) {
    return postJson(port, {{"Request", "login"}, {"Params", {{"password", password}}}}).json();
}

// Runs the service of `folder` with that folder mounted read-only, in a mount namespace of its
// own; its exit status, or none when this machine cannot make such a mount.
std::optional<int> runReadOnly(const std::filesystem::path& folder, const std::filesystem::path& out,
                               const std::filesystem::path& err) {
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        char ok = 0;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            ok = 1;
        }
        (void)!::write(ready[1], &ok, 1);
        if (!ok) ::_exit(99);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const std::string binary = (folder / std::filesystem::path(ORVA_E2E_BINARY).filename()).string();
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(98);
    }
    ::close(ready[1]);
    char ok = 0;
    const bool told = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!told || !ok) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HostileStart, ReadOnlyDataFolderEndsWithOneClearLine) {
    Service service;
    test::TempDir outputs;
    const auto status = runReadOnly(service.folder(), outputs / "out.txt", outputs / "err.txt");
    if (!status) GTEST_SKIP() << "this machine cannot mount a folder read-only";
    const std::string errors = test::readAll(outputs / "err.txt");
    EXPECT_EQ(*status, 1) << errors;
    EXPECT_EQ(test::countOf(errors, "\n"), 1u) << errors;
    EXPECT_NE(errors.find("OrvaLINK could not start: the data folder " + service.folder().string() +
                          " is not writable: Read-only file system"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(std::filesystem::exists(service.folder() / "logs"));
}

// A logs folder moved by a link (an SD card, a tmpfs) that the service's user or root made is
// followed, and the service comes up; a link of another user ends it with one clear line, and
// nothing is written through it. Before, every such link stopped the service.
TEST(HostileStart, ALogsFolderThatIsALinkIsFollowedOnlyWhenItsOwnUserOrRootMadeIt) {
    for (const bool otherUser : {false, true}) {
        SCOPED_TRACE(otherUser ? "another user's link" : "the service's own link");
        test::TempDir elsewhere;
        ServiceOptions options;
        options.config = Json{{"app", {{"tcpPort", freePort()}, {"wsPort", freePort()}, {"activeUI", false}}}};
        Service service(options);
        const auto logs = service.folder() / "logs";
        std::filesystem::create_directory_symlink(elsewhere / "logs", logs);
        // Only root can give a link to another user.
        if (otherUser && ::lchown(logs.c_str(), 65534, 65534) != 0) continue;
        service.start();
        if (!otherUser) {
            ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
            EXPECT_NE(test::readAll(elsewhere / "logs" / "debug.log").find("Logger initiallized."), std::string::npos);
            EXPECT_EQ(service.terminate(), 0);
            continue;
        }
        EXPECT_EQ(service.waitExit(), 1) << service.errors();
        const std::string errors = service.errors();
        EXPECT_EQ(test::countOf(errors, "\n"), 1u) << errors;
        EXPECT_NE(errors.find("OrvaLINK could not start: The logs folder " + logs.string() + " is a link to " +
                              (elsewhere / "logs").string() + " made by the user with id 65534"),
                  std::string::npos)
            << errors;
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    }
}

// Bad values and files a careless hand left: the service starts with the defaults, says why in the
// log, and serves.
TEST(HostileStart, BadSettingsAndDeepStoredChannelsStillStart) {
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", 99999}, {"wsPort", -1}}}};
    const std::string deep = deepJson(50000);
    options.files = {{"websocketConfig.json", R"({"version": "1.0.0", "main": )" + deep + "}"},
                     {"mqttConfig.json", deep}};
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.output() << service.errors();
    const std::string log = service.log();
    EXPECT_NE(log.find("Wrong value of setting app.tcpPort: 99999 is no port from 1 to 65535, "
                       "using the default 8000"),
              std::string::npos);
    EXPECT_NE(log.find("Wrong value of setting app.wsPort: -1 is no port"), std::string::npos);
    EXPECT_GE(test::countOf(log, "The JSON is nested too deeply"), 2u) << log;
    const int api = numberAfter(log, "Starting the web UI server for the API on port ");
    const int ws = numberAfter(service.output(), "WebSocket Port: ");
    EXPECT_GE(api, 8000);
    EXPECT_GE(ws, 8001);
    EXPECT_EQ(postJson(api, {{"Request", "nosuchRequest"}}).status, 200);
    EXPECT_NO_THROW(WebSocketClient client(ws));
    EXPECT_EQ(service.terminate(), 0);
}

// A password file as checksum tools write it, or in upper case, holds the password.
TEST(HostileStart, PasswordFileWithLineEndOrUpperCaseHex) {
    const std::string password = "Gateway-Pass7";
    const std::string digest = sha256Hex(password);
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& content : {digest + "  -\n", upper + "\n"}) {
        SCOPED_TRACE(content);
        const int api = freePort();
        ServiceOptions options;
        options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", freePort()}, {"activeUI", false}}}};
        options.files = {{"password", content}};
        Service service(options);
        service.start();
        ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
        const Json answer = login(api, password);
        EXPECT_EQ(answer.value("Status", ""), "ok") << answer.dump();
        EXPECT_EQ(login(api, "wrong").value("StatusMessage", ""), "Wrong password");
        EXPECT_EQ(service.terminate(), 0);
    }
}

// Links planted in the data folder are reported and not used: nothing is written through them.
// Temporary files of interrupted saves are removed at start.
TEST(HostileStart, PlantedLinksAreNotFollowedAndLeftoversGo) {
    test::TempDir elsewhere;
    test::writeText(elsewhere / "log-target", "");
    test::writeText(elsewhere / "db-target", "not a database of ours");
    const int api = freePort();
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", freePort()}, {"activeUI", false}}}};
    options.files = {{".websocketConfig.json.AbC123", std::string(100000, 'x')},
                     {"password.x1Y2z3", "half"},
                     {".config.json.QwErTy", "{"}};
    Service service(options);
    std::filesystem::create_directories(service.folder() / "logs");
    std::filesystem::create_symlink(elsewhere / "log-target", service.folder() / "logs" / "debug.log");
    std::filesystem::create_symlink(elsewhere / "db-target", service.folder() / "buffer.db");
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
    EXPECT_EQ(test::readAll(elsewhere / "log-target"), "");
    EXPECT_EQ(test::readAll(elsewhere / "db-target"), "not a database of ours");
    EXPECT_FALSE(std::filesystem::is_symlink(service.folder() / "logs" / "debug.log"));
    EXPECT_NE(service.errors().find("debug.log was a link to " + (elsewhere / "log-target").string()),
              std::string::npos)
        << service.errors();
    const std::string log = service.log();
    EXPECT_NE(log.find("History file"), std::string::npos) << log;
    for (const char* name : {".websocketConfig.json.AbC123", "password.x1Y2z3", ".config.json.QwErTy"}) {
        EXPECT_FALSE(std::filesystem::exists(service.folder() / name)) << name;
        EXPECT_NE(log.find("Removed the temporary file of an interrupted save: " + (service.folder() / name).string()),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(service.terminate(), 0);
}

// A store folder accepted when it was set and made a link into the pages' files since, where its
// copies would be served without a login: the service starts with the store off and says why.
TEST(HostileStart, AStoreFolderThatLeadsIntoThePagesIsNotUsed) {
    const int api = freePort();
    ServiceOptions options;
    options.config = Json{{"app",
                           {{"tcpPort", api},
                            {"wsPort", freePort()},
                            {"activeUI", false},
                            {"autoDownload", {{"enabled", true}, {"path", "copies"}}}}}};
    Service service(options);
    const auto pages = service.folder() / "static";
    std::filesystem::create_directories(pages / "copies");
    std::filesystem::create_directory_symlink(pages / "copies", service.folder() / "copies");
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
    EXPECT_TRUE(
        service.waitForLog("The download store is not available, automatic download is off: The download "
                           "folder " +
                           (service.folder() / "copies").string() + " must not be or lie inside " +
                           std::filesystem::canonical(pages).string()))
        << service.log();
    EXPECT_TRUE(std::filesystem::is_empty(pages / "copies"));
    EXPECT_EQ(postJson(api, {{"Request", "nosuchRequest"}}).status, 200);
    EXPECT_EQ(service.terminate(), 0);
}

// An open-file limit of 200, where the servers' places need about a thousand descriptors: the
// service makes its places fit and says so in words. Clients that take every place of the web UI
// they can get leave the API answering at once, and the web UI still answers, without a failed
// accept. Before, they took every descriptor: the API's requests went unanswered for seconds and
// each failed accept was written, ten a second per server, into three logs.
TEST(HostileStart, ALowOpenFileLimitShrinksThePlacesToFitAndClientsAreAnswered) {
    const int api = freePort();
    const int ws = freePort();
    ServiceOptions options;
    options.openFileLimit = 200;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", ws}, {"activeUI", true}}}};
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
    const int webUi = numberAfter(service.output(), "Starting UI without SSL on port: ");
    ASSERT_GT(webUi, 0) << service.output();
    EXPECT_TRUE(service.waitForLog("The open-file limit of 200 is below the")) << service.log();
    EXPECT_NE(service.log().find("Raise the service's limit (LimitNOFILE"), std::string::npos);
    {
        // From 127.0.2.1 to 127.0.2.20.
        test::ReconnectingIdlers idlers(webUi, 300, 0x7f000201u, 20);
        // One request a second while the idle clients keep coming.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 6; ++i) {
            std::this_thread::sleep_until(start + i * 1s);
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(httpRequest(api, "POST", "/", R"({"Request": "getVersion"})", 30s).status, 200) << i;
            // Generous for a busy machine; the idle clients held the API up for ten seconds and more.
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s) << i;
        }
        // The web UI's own clients wait behind the idle ones in the listen backlog.
        EXPECT_EQ(httpRequest(webUi, "GET", "/ready", "", 30s).status, 200);
    }
    const std::string log = service.log();
    EXPECT_EQ(occurrences(log, "accept failed"), 0u) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(service.terminate(), 0);
}

// Requests that once ended the service: a deep body without login, a deep first WebSocket frame.
TEST(HostileStart, DeepRequestsLeaveTheServiceRunning) {
    const int api = freePort();
    const int ws = freePort();
    ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", ws}, {"activeUI", false}}}};
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
    const std::string deep = deepJson(50000);
    EXPECT_EQ(httpRequest(api, "POST", "/", deep).status, 500);
    EXPECT_EQ(httpRequest(api, "POST", "/", R"({"Request": "login", "Params": )" + deep + "}").status, 500);
    {
        test::WsTestClient client(static_cast<unsigned short>(ws));
        client.send(Json{{"Request", "login"}, {"Params", {{"password", generated::kDefaultPassword}}}}.dump());
        ASSERT_TRUE(client.next(5000ms)) << "the token";
        ASSERT_TRUE(client.next(5000ms)) << "the update push";
        client.send(deep);
        client.send(R"({"Request": "nosuchRequest"})");
        auto answer = client.next(5000ms);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->data.find("Unknown command"), std::string::npos) << answer->data;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(service.running());
    EXPECT_EQ(postJson(api, {{"Request", "nosuchRequest"}}).status, 200);
    EXPECT_EQ(service.terminate(), 0);
}

}  // namespace
}  // namespace orva::e2e
