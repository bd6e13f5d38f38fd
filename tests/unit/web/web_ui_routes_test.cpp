/*
 * Sends requests straight to the routes, without sockets, over a temporary assets folder whose
 * tiny templates print the values they receive. Requests pass from path and method through the
 * page gates to a template, a static file, the log bundle or a forwarding decision, and the tests
 * read status, headers and body. Start-up state matters: pages show the loading page until
 * setManagerInitialized is called. The last tests cover cookie parsing on its own and render the
 * shipped templates.
 */
#include "web/web_ui_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/log_capture.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

// Creates missing parent folders and replaces a file that exists, which one test uses to swap in a
// faulty template.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Returns the first header whose name matches in exact case. An absent header and an empty one
// both give an empty string.
std::string header(const WebAnswer& answer, const std::string& name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return {};
}

// Each test gets its own assets folder and environment. The environment's functions read fixture
// members when called, so a test can change the valid token or the login setting between requests.
class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        const auto templates = assets_.path() / "templates";
        write(templates / "loading.html", "loading {{ version }}");
        write(templates / "login.html", "login {{ port }} {{ version }} {{ nowifi | json }}");
        write(templates / "index.html",
              "index {{ client_type }} {{ serial }} {{ version }} {{ request_ip }} {{ port }} {{ nowifi | json }} "
              "{{ websocketPort | json }} {{ public_ip | json }}<script>{{ config | json }}</script>"
              " <script>{{ meterModels | json }}</script>");
        write(templates / "files.html", "files {{ port }} {{ version }} {{ websocketPort | json }}");
        write(templates / "api" / "index.html", "api {{ version }}");
        write(assets_.path() / "static" / "style.css", "body{}");
        write(assets_.path() / "static" / "favicon.png", "PNG");
        // Lies beside the static folder rather than in it, as the target for requests that try to
        // leave that folder.
        write(assets_.path() / "secret.txt", "outside");
        environment_.assetsDir = assets_.path();
        environment_.apiPort = "8000";
        environment_.version = "1.2.3";
        environment_.serial = "UNKNOWN";
        environment_.alwaysToken = false;
        environment_.validateToken = [this](const std::string& token) { return token == validToken_; };
        environment_.localAddress = [] { return std::string("10.0.0.2"); };
        environment_.settings = [] {
            // The password is there to prove masking, and the title to prove that a setting cannot
            // close the script block it is printed in.
            return Json{{"app", {{"mqtt", {{"password", "hidden"}}}}}, {"ui", {{"title", "</script>"}}}};
        };
        environment_.setting = [this](const std::string& key, const Json& fallback) {
            // Answers just this key from the fixture; other keys get the caller's fallback, as if
            // they were not set.
            return key == "disabledExternalLogin" ? Json(disabledExternalLogin_) : fallback;
        };
        environment_.websocketPort = [] { return std::optional<int>(8001); };
        environment_.buildBundle = [] { return textAnswer(200, "bundle"); };
    }

    // Built on first use, so a test edits environment_ before its first request. Later calls
    // return the same object and keep its start-up state.
    WebUiRoutes& routes() {
        if (!routes_) routes_ = std::make_unique<WebUiRoutes>(environment_);
        return *routes_;
    }
    WebAnswer get(const std::string& target, const std::string& peer = "127.0.0.1", const std::string& cookie = "",
                  const std::string& method = "GET") {
        WebRequest request;
        request.method = method;
        request.target = target;
        request.peer = peer;
        request.cookie = cookie;
        request.host = "gw";
        WebAnswer answer = routes().answer(request);
        // An answer may carry its remaining work as a function that returns the final answer.
        // Running it here, on the test's thread, lets the tests see the finished result either
        // way.
        return answer.rest ? answer.rest() : answer;
    }

    test::TempDir assets_{"orva-web-assets"};
    WebUiEnvironment environment_;
    std::unique_ptr<WebUiRoutes> routes_;
    std::string validToken_ = "good";
    bool disabledExternalLogin_ = false;
};

TEST_F(Routes, BeforeStartUpCompletesPagesShowTheLoadingPage) {
    for (const char* path : {"/", "/files"}) {
        const auto answer = get(path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "loading 1.2.3") << path;
    }
    EXPECT_EQ(get("/ready").status, 500);
    EXPECT_EQ(get("/ready").body, "OrvaLINK is not ready");
    // The API page and static files do not wait for start-up, unlike the two pages above.
    EXPECT_EQ(get("/api").body, "api 1.2.3");
    EXPECT_EQ(get("/api/").body, "api 1.2.3");
    EXPECT_FALSE(get("/favicon.png").file.empty());
    routes().setManagerInitialized();
    EXPECT_EQ(get("/ready").status, 200);
    EXPECT_EQ(get("/ready").body, "OrvaLINK is ready");
}

TEST_F(Routes, PagesPassTheirGatesAndClearAnInvalidCookie) {
    routes().setManagerInitialized();
    struct Case {
        const char* path;
        const char* peer;
        const char* cookie;
        bool disabled;
        const char* start;  // of the body
        bool cleared;
    };
    // The cookie is cleared where a client is let in without a valid token, not where the login
    // page is shown. The row with "a=b" before the token shows that the token is found among other
    // cookies, and the expired one is let in through the setting alone, so it is cleared.
    const Case cases[] = {
        {"/", "127.0.0.1", "", false, "index local", true},
        {"/", "192.168.5.23", "", false, "index hotspot", true},
        {"/files", "192.168.5.23", "", false, "login 8000 1.2.3 false", false},
        {"/", "10.0.0.5", "", false, "login", false},
        {"/", "10.0.0.5", "a=b; token=good", false, "index remote", false},
        {"/files", "10.0.0.5", "token=good", false, "files 8000 1.2.3 8001", false},
        {"/", "10.0.0.5", "token=expired", true, "index hotspot", true},
        {"/files", "10.0.0.5", "", true, "login", false},
        {"/", "10.0.0.2", "", false, "index local", true},
    };
    for (const auto& c : cases) {
        // Read again at each request, so one routes object serves every row.
        disabledExternalLogin_ = c.disabled;
        const auto answer = get(c.path, c.peer, c.cookie);
        SCOPED_TRACE(std::string(c.path) + " " + c.peer + " " + c.cookie);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.rfind(c.start, 0), 0u) << answer.body;
        const std::string cookie = header(answer, "Set-Cookie");
        EXPECT_EQ(!cookie.empty(), c.cleared) << cookie;
        if (c.cleared) {
            EXPECT_EQ(cookie, clearedTokenCookie());
        }
    }
    // A date in the past makes the browser delete the cookie, and the path must be the one the
    // cookie was set with, or the browser keeps it.
    EXPECT_NE(clearedTokenCookie().find("Expires=Thu, 01 Jan 1970"), std::string::npos);
    EXPECT_NE(clearedTokenCookie().find("Path=/"), std::string::npos);
}

TEST_F(Routes, MainPageValuesAreEscapedAndSecretsMasked) {
    environment_.version = "<b>\"1\"</b>";
    environment_.serial = "</script>";
    environment_.publicAddress = [] { return std::optional<std::string>("203.0.113.7"); };
    // A display name comes from a file beside the program.
    environment_.meterModels = [] { return Json{{"byName", {{"</script>", "617"}}}}; };
    routes().setManagerInitialized();
    const auto answer = get("/");
    EXPECT_EQ(answer.body.find("<b>"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("&lt;b&gt;&quot;1&quot;&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(answer.body.find("&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(answer.body.find("</script><"), std::string::npos);
    EXPECT_NE(answer.body.find("\\u003c/script\\u003e"), std::string::npos);
    // This is the mqtt password from the fixture's settings, which must be masked before the
    // settings reach the page.
    EXPECT_EQ(answer.body.find("hidden"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\"203.0.113.7\""), std::string::npos);
    EXPECT_NE(answer.body.find("\"byName\""), std::string::npos) << answer.body;
}

TEST_F(Routes, MethodsPathsAndStaticFiles) {
    routes().setManagerInitialized();
    EXPECT_EQ(get("/nowhere").status, 404);
    EXPECT_EQ(get("/files", "127.0.0.1", "", "DELETE").status, 405);
    EXPECT_EQ(header(get("/files", "127.0.0.1", "", "DELETE"), "Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(get("/ready", "127.0.0.1", "", "PUT").status, 405);
    EXPECT_EQ(get("/", "127.0.0.1", "", "OPTIONS").status, 200);
    // At this level HEAD is answered like GET, body included.
    EXPECT_EQ(get("/ready", "127.0.0.1", "", "HEAD").body, "OrvaLINK is ready");
    // The query is cut off before the file is looked up, and the content type follows from the
    // extension.
    const auto css = get("/static/style.css?v=2");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.file.filename(), "style.css");
    EXPECT_EQ(css.contentType, "text/css; charset=utf-8");
    // Covers parent steps written plainly and percent-encoded in both letter cases, the folder
    // itself, a missing file, an escape that is not hexadecimal and an encoded NUL. The double
    // slash leaves "/etc/passwd" as the rest, and joining an absolute path to a folder with
    // std::filesystem discards the folder. Every case gets the same 404 with no file set.
    for (const char* outside : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
                                "/static/%2E%2E%2Fsecret.txt", "/static//etc/passwd", "/static/", "/static/nothing.js",
                                "/static/%zz", "/static/a%00b"}) {
        const auto answer = get(outside);
        EXPECT_EQ(answer.status, 404) << outside;
        EXPECT_TRUE(answer.file.empty()) << outside;
    }
}

TEST_F(Routes, StaticLinkOutOfTheFolderIsNotFollowed) {
    // The requested path itself stays inside the static folder; only resolving the link shows that
    // its target lies outside.
    std::filesystem::create_symlink(assets_.path() / "secret.txt", assets_.path() / "static" / "link.txt");
    EXPECT_EQ(get("/static/link.txt").status, 404);
}

TEST_F(Routes, MissingTemplateIsA500AndTheNextRequestIsServed) {
    // Removed before the first request builds the routes. The failure stays with the one page: the
    // log names the template and the main page still renders.
    std::filesystem::remove(assets_.path() / "templates" / "files.html");
    routes().setManagerInitialized();
    sim::LogCapture log;
    EXPECT_EQ(get("/files").status, 500);
    EXPECT_TRUE(log.contains("files.html")) << log.text();
    EXPECT_EQ(get("/").status, 200);
}

TEST_F(Routes, UnknownTemplateNameIsA500) {
    write(assets_.path() / "templates" / "api" / "index.html", "api {{ nothing }}");
    EXPECT_EQ(get("/api").status, 500);
}

TEST_F(Routes, PostFromAnotherOriginIsRefusedAndNeverForwarded) {
    struct Case {
        const char* origin;
        bool tls;
        bool forwarded;
    };
    const Case cases[] = {
        {"", false, true},          {"http://gw", false, true},       {"HTTP://GW", false, true},
        {"https://gw", true, true}, {"http://gw", true, false},       {"https://evil.example", false, false},
        {"null", false, false},     {"http://gw:8080", false, false},
    };
    for (const auto& c : cases) {
        WebRequest request;
        request.method = "POST";
        request.target = "/";
        request.peer = "127.0.0.1";
        request.origin = c.origin;
        request.host = "gw";
        request.tls = c.tls;
        // The kind is decided before anything is answered, so a refused POST is already no forward
        // here, and answer then supplies the 403.
        EXPECT_EQ(routes().kind(request) == RouteKind::forward, c.forwarded) << c.origin;
        if (!c.forwarded) {
            const auto answer = routes().answer(request);
            EXPECT_EQ(answer.status, 403);
            EXPECT_EQ(answer.body, "Cross-origin request refused");
        }
    }
}

TEST_F(Routes, NoForwardingWithoutAKnownPeer) {
    // The peer stays empty. With no origin given either, the missing peer is what stops the
    // forwarding.
    WebRequest request;
    request.method = "POST";
    request.target = "/";
    request.host = "gw";
    EXPECT_EQ(routes().kind(request), RouteKind::answer);
    const auto answer = routes().answer(request);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Error forwarding request");
}

// The bundle's gate needs only the token store, the own address and alwaysToken: it judges
// alike before and after the service's start-up completes.
TEST_F(Routes, BundleBehindItsGateAlsoBeforeStartUpCompletes) {
    int built = 0;
    environment_.buildBundle = [&built] {
        ++built;
        return textAnswer(200, "bundle");
    };
    // alwaysToken takes away the free pass of local and hotspot clients, while a valid token
    // admits in each row that has one, whatever the address.
    const struct {
        const char* peer;
        const char* cookie;
        bool alwaysToken;
        bool admitted;
    } cases[] = {
        {"10.0.0.5", "token=good", false, true}, {"10.0.0.5", "token=good", true, true},
        {"10.0.0.5", "", false, false},          {"10.0.0.5", "token=bad", false, false},
        {"127.0.0.1", "", false, true},          {"10.0.0.2", "", false, true},
        {"127.0.0.1", "", true, false},          {"192.168.5.23", "", false, true},
        {"192.168.5.23", "", true, false},       {"192.168.5.23", "token=good", true, true},
    };
    for (const bool ready : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.peer) + " " + c.cookie + (c.alwaysToken ? " alwaysToken" : "") +
                         (ready ? " ready" : " starting"));
            environment_.alwaysToken = c.alwaysToken;
            // Drops the routes so that the next call builds them with the changed alwaysToken, and
            // in the state before start-up.
            routes_.reset();
            if (ready) routes().setManagerInitialized();
            const int before = built;
            sim::LogCapture log;
            const auto answer = get("/download-logs", c.peer, c.cookie);
            EXPECT_EQ(answer.status, c.admitted ? 200 : 403);
            EXPECT_EQ(answer.body, c.admitted ? "bundle" : "Invalid or missing token");
            // The count proves that the gate comes before the work: a refused request must not
            // build a bundle at all.
            EXPECT_EQ(built - before, c.admitted ? 1 : 0);
            if (!c.admitted) {
                EXPECT_EQ(log.count("request.remote_addr"), 0u);
            }
        }
    }
}

TEST(CookieValue, FindsTheNamedCookie) {
    // The whole name must match, so neither "xtoken" nor "token2" counts as "token". Quotes around
    // a value are removed, and a cookie that is not there gives an empty string.
    EXPECT_EQ(cookieValue("a=1; token=abc; b=2", "token"), "abc");
    EXPECT_EQ(cookieValue("token=\"q\"", "token"), "q");
    EXPECT_EQ(cookieValue("xtoken=1; token2=3", "token"), "");
    EXPECT_EQ(cookieValue("", "token"), "");
}

// The shipped pages render with exactly the values their routes hand them.
TEST(ShippedTemplates, RenderWithTheirRoutesValues) {
    // These are the assets of the source tree, not the fixture's small templates.
    const std::filesystem::path templates = std::filesystem::path(ORVA_SOURCE_ASSETS_DIR) / "templates";
    // A name without a value throws, so a new tag in a shipped page needs an entry here as well as
    // in its route. Values that may be absent are passed as null, not left out.
    const TemplateValues index{{"public_ip", nullptr},     {"port", "8000"},
                               {"request_ip", "10.0.0.2"}, {"version", "1.0"},
                               {"config", Json::object()}, {"client_type", "local"},
                               {"nowifi", false},          {"serial", "UNKNOWN"},
                               {"websocketPort", 8001},    {"meterModels", Json::object()}};
    const std::pair<const char*, TemplateValues> pages[] = {
        {"loading.html", {{"version", "1.0"}}},
        {"login.html", {{"port", "8000"}, {"version", "1.0"}, {"nowifi", false}}},
        {"index.html", index},
        {"files.html", {{"port", "8000"}, {"version", "1.0"}, {"websocketPort", nullptr}}},
        {"api/index.html", {{"version", "1.0"}}},
    };
    for (const auto& [name, values] : pages) {
        EXPECT_NO_THROW(PageTemplate::load(templates / name).render(values)) << name;
    }
}

}  // namespace
}  // namespace orva
