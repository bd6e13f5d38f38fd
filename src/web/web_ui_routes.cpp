/*
 * Decides what a web UI request gets: kind() picks the POSTs to relay, and answer() checks the
 * decoded path and the method against a route table and builds the reply. The main and files pages
 * read the token cookie, pass it through a gate and render a template, while static paths are
 * confined to the assets folder. Work that may block is packed into the answer's `rest` with a
 * lane and runs later. All routes share the environment given at construction and one atomic flag,
 * which switches the pages from the loading view to the gated one.
 */
#include "web/web_ui_routes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/logger.hpp"
#include "core/secrets.hpp"

namespace orva {
namespace {

struct Route {
    // Compared whole with the decoded path, so "/api" and "/api/" need a row each.
    const char* path;
    const char* allow;  // the methods it takes, for "Allow"
};

// Every route also answers HEAD like GET, and OPTIONS with its methods.
constexpr Route kRoutes[] = {
    {"/", "GET, HEAD, OPTIONS, POST"},        {"/files", "GET, HEAD, OPTIONS"},       {"/api", "GET, HEAD, OPTIONS"},
    {"/api/", "GET, HEAD, OPTIONS"},          {"/favicon.png", "GET, HEAD, OPTIONS"}, {"/ready", "GET, HEAD, OPTIONS"},
    {"/download-logs", "GET, HEAD, OPTIONS"},
};
// Applies to any path under the prefix, whether or not the file exists: OPTIONS on a missing
// static file still gets 200.
constexpr const char* kStaticAllow = "GET, HEAD, OPTIONS";
constexpr std::string_view kStaticPrefix = "/static/";

// Title and text go into the HTML unescaped, so pass fixed wording here, never parts of the
// request.
WebAnswer errorPage(int status, const std::string& title, const std::string& text) {
    return textAnswer(status, "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status) + " " + title +
                                  "</title>\n<h1>" + title + "</h1>\n<p>" + text + "</p>\n");
}

WebAnswer notFound() {
    return errorPage(404, "Not Found",
                     "The requested URL was not found on the server. If you entered the URL manually please check "
                     "your spelling and try again.");
}

WebAnswer internalError() {
    return errorPage(500, "Internal Server Error",
                     "The server encountered an internal error and was unable to complete your request. Either the "
                     "server is overloaded or there is an error in the application.");
}

// The exception's text goes to the log only; the client sees the general 500 page.
WebAnswer servingFailed(const std::string& target, const std::exception& e) {
    logger().error("Error serving", target, ":", e.what());
    return internalError();
}

WebAnswer bundleFailed(const std::exception& e) {
    logger().error("downloading logs error:", e.what());
    return internalError();
}

// A setting can hold any JSON type, so it is judged by content: null, false, 0 and an empty array
// or object count as false.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

bool sameText(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The path of a target, query cut off and %-sequences decoded.
std::optional<std::string> pathOf(const std::string& target) {
    // The query is cut before decoding, so an encoded "%3F" stays part of the path. Without a "?",
    // find gives npos and substr keeps the whole target.
    return percentDecoded(target.substr(0, target.find('?')));
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenFile::release() {
    const int fd = fd_;
    // -1 marks the descriptor as handed over, so the destructor skips it; a second release()
    // returns -1.
    fd_ = -1;
    return fd;
}

// Walks the header pair by pair and returns the first match. For token in `a=1; token="x"`, the
// first pair fails, the second loses its leading space, and the quotes come off to give x.
std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        auto end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string_view pair(header.data() + at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // Names match by exact case, and only the first "=" splits the pair, so `token=a=b` gives
        // a=b.
        if (const auto equals = pair.find('='); equals != std::string_view::npos && pair.substr(0, equals) == name) {
            std::string_view value = pair.substr(equals + 1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            // The size test keeps a single quote character from counting as both the opening and
            // the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // After the last pair this is one past the header's size, which ends the loop.
        at = end + 1;
    }
    return {};
}

std::optional<std::string> percentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
            // passes. The digit checks also keep std::stoi below from throwing.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                return std::nullopt;
            }
            c = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits, and the loop's own step moves past them. Decoded output is not
            // scanned again, so "%2541" becomes "%41" and not "A".
            i += 2;
        }
        // Tested after decoding, so it catches "%00" as well as a raw NUL, which would cut a file
        // name short in C calls.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// Browsers count the path as part of a cookie's identity, so this removes a token cookie set for
// "/" and no other.
std::string clearedTokenCookie() { return "token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/"; }

std::string contentTypeOf(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Only the last extension counts, with its case: "app.min.js" is ".js", but ".PNG" falls
    // through to the octet-stream default.
    const std::string extension = file.extension().string();
    for (const auto& [ext, type] : types) {
        if (extension == ext) return type;
    }
    return "application/octet-stream";
}

WebAnswer textAnswer(int status, std::string body) {
    WebAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

WebUiRoutes::WebUiRoutes(WebUiEnvironment environment) : environment_(std::move(environment)) {}

void WebUiRoutes::setManagerInitialized() {
    logger().info("Setting manager initialized");
    // Nothing here sets it back, so a page that has left the loading view does not return to it.
    initialized_ = true;
}

std::string WebUiRoutes::clientAddress(const WebRequest& request) const {
    // Without a mapper the socket peer is used as it is. An empty result means an unknown address,
    // for which POST "/" is not relayed.
    return environment_.peerAddress ? environment_.peerAddress(request.peer) : request.peer;
}

// Every refusal also comes out as `answer`; answer() then works out which refusal to send.
RouteKind WebUiRoutes::kind(const WebRequest& request) const {
    if (request.method != "POST") return RouteKind::answer;
    const auto path = pathOf(request.target);
    if (!path || *path != "/") return RouteKind::answer;
    if (!request.origin.empty()) {
        const std::string own = std::string(request.tls ? "https://" : "http://") + request.host;
        if (!sameText(request.origin, own)) return RouteKind::answer;
    }
    if (clientAddress(request).empty()) return RouteKind::answer;
    return RouteKind::forward;
}

WebAnswer WebUiRoutes::answer(const WebRequest& request) const {
    try {
        const auto path = pathOf(request.target);
        if (!path) return notFound();
        const bool isStatic = path->starts_with(kStaticPrefix);
        // Null means no route has matched yet; after the loop it leads to the 404.
        const char* allow = isStatic ? kStaticAllow : nullptr;
        for (const auto& route : kRoutes) {
            if (*path == route.path) allow = route.allow;
        }
        if (allow == nullptr) return notFound();
        const std::string& method = request.method;
        if (method == "OPTIONS") {
            WebAnswer options = textAnswer(200, "");
            options.headers.emplace_back("Allow", allow);
            return options;
        }
        // Relies on kind() having run first. A POST "/" arrives here only when refused, so with a
        // known address the remaining cause is the origin; a valid POST passed in directly would
        // also get 403.
        if (method == "POST" && *path == "/") {
            if (clientAddress(request).empty()) {
                logger().error("Failed to forward POST request:", "the browser's address is unknown");
                return textAnswer(500, "Error forwarding request");
            }
            return textAnswer(403, "Cross-origin request refused");
        }
        // HEAD goes on like GET and gets the same answer, body included, so leaving the body out
        // is up to the sender.
        if (method != "GET" && method != "HEAD") {
            WebAnswer refused =
                errorPage(405, "Method Not Allowed", "The method is not allowed for the requested URL.");
            refused.headers.emplace_back("Allow", allow);
            return refused;
        }
        if (isStatic) return staticFile(path->substr(kStaticPrefix.size()));
        if (*path == "/") return mainPage(request);
        if (*path == "/files") return filesPage(request);
        if (*path == "/api" || *path == "/api/") return page("api/index.html", {{"version", environment_.version}});
        if (*path == "/favicon.png") return staticFile("favicon.png");
        if (*path == "/ready") {
            return initialized_ ? textAnswer(200, "OrvaLINK is ready") : textAnswer(500, "OrvaLINK is not ready");
        }
        // Reached for "/download-logs" by elimination, so a new row in kRoutes needs its own
        // branch above or it would serve the bundle.
        return downloadLogs(request);
    } catch (const std::exception& e) {
        // Covers only work done before answer() returns; a deferred `rest` brings its own handler.
        return servingFailed(request.target, e);
    }
}

WebAnswer WebUiRoutes::page(const std::string& name, const TemplateValues& values) const {
    WebAnswer answer;
    // Errors from loading or rendering are not caught here; they reach answer() or, for a deferred
    // page, the handler given to later().
    answer.body = PageTemplate::load(environment_.assetsDir / "templates" / name).render(values);
    return answer;
}

WebAnswer WebUiRoutes::loginPage() const {
    return page(
        "login.html",
        {{"port", environment_.apiPort}, {"version", environment_.version}, {"nowifi", environment_.alwaysToken}});
}

GateInputs WebUiRoutes::gateInputs(const WebRequest& request, const std::string& token) const {
    // Only page views log the address; downloadLogs() calls judged() directly and skips this line.
    logger().info("request.remote_addr", clientAddress(request));
    return judged(request, token);
}

// Leaves disabledExternalLogin at its default; mainPage() sets it afterwards, as its gate is the
// one that is given that setting.
GateInputs WebUiRoutes::judged(const WebRequest& request, const std::string& token) const {
    const std::string peer = clientAddress(request);
    GateInputs in;
    in.clientType = classifyClient(peer, environment_.localAddress ? environment_.localAddress() : "127.0.0.1");
    // With no validator configured, no token counts as valid.
    in.tokenValid = environment_.validateToken && environment_.validateToken(token);
    in.alwaysToken = environment_.alwaysToken;
    return in;
}

WebAnswer WebUiRoutes::mainPage(const WebRequest& request) const {
    // Comes before the gate, so during start-up everyone gets the loading page and no token is
    // checked.
    if (!initialized_) return page("loading.html", {{"version", environment_.version}});
    const std::string token = cookieValue(request.cookie, "token");
    GateInputs in = gateInputs(request, token);
    in.disabledExternalLogin = environment_.setting && truthy(environment_.setting("disabledExternalLogin", false));
    const PageDecision decision = mainPageGate(in);
    if (decision.page == PageChoice::login) return loginPage();

    // With no lookup configured there is nothing slow to wait for, so the page is made at once.
    if (!environment_.publicAddress) return indexPage(decision);
    // Each view waits for its own lookup, on the lookups' lane.
    const std::string target = request.target;
    // The gate's decision and the target are copied because `rest` may run after the request is
    // gone. `this` is captured bare, so the routes object must outlive the answer.
    return later(
        WorkLane::lookups, [this, decision] { return indexPage(decision); },
        [target](const std::exception& e) { return servingFailed(target, e); });
}

WebAnswer WebUiRoutes::indexPage(const PageDecision& decision) const {
    std::optional<std::string> publicIp;
    // This is the call that may block, and the reason mainPage() defers this method when a lookup
    // exists.
    if (environment_.publicAddress) publicIp = environment_.publicAddress();
    const auto wsPort = environment_.websocketPort ? environment_.websocketPort() : std::nullopt;
    // Each optional source has a fallback (null, an empty object or loopback), so the template
    // gets the same keys every time. The settings pass through maskSecrets because the page goes
    // to the browser.
    TemplateValues values{
        {"public_ip", publicIp ? Json(*publicIp) : Json(nullptr)},
        {"port", environment_.apiPort},
        {"request_ip", environment_.localAddress ? environment_.localAddress() : std::string("127.0.0.1")},
        {"version", environment_.version},
        {"config", maskSecrets(environment_.settings ? environment_.settings() : Json::object())},
        {"client_type", decision.clientType},
        {"nowifi", environment_.alwaysToken},
        {"serial", environment_.serial},
        {"websocketPort", wsPort ? Json(*wsPort) : Json(nullptr)},
        {"meterModels", environment_.meterModels ? environment_.meterModels() : Json::object()},
    };
    WebAnswer answer = page("index.html", values);
    // The page itself carries the header that deletes a rejected token, so no extra request is
    // needed.
    if (decision.clearCookie) {
        logger().info("removing invalid token");
        answer.headers.emplace_back("Set-Cookie", clearedTokenCookie());
    }
    return answer;
}

WebAnswer WebUiRoutes::later(WorkLane lane, std::function<WebAnswer()> make,
                             std::function<WebAnswer(const std::exception&)> failure) {
    // Keeps the default status and an empty body; the real answer is what `rest` returns.
    WebAnswer answer;
    answer.restLane = lane;
    answer.rest = [make = std::move(make), failure = std::move(failure)] {
        // By the time this runs, answer() has returned and its try block no longer applies, so
        // errors must be turned into an answer here.
        try {
            return make();
        } catch (const std::exception& e) {
            return failure(e);
        }
    };
    return answer;
}

WebAnswer WebUiRoutes::filesPage(const WebRequest& request) const {
    if (!initialized_) return page("loading.html", {{"version", environment_.version}});
    const std::string token = cookieValue(request.cookie, "token");
    // Unlike the main page, this one needs no public address, so it is rendered straight away.
    const PageDecision decision = filesPageGate(gateInputs(request, token));
    if (decision.page == PageChoice::login) return loginPage();
    const auto wsPort = environment_.websocketPort ? environment_.websocketPort() : std::nullopt;
    WebAnswer answer = page("files.html", {{"port", environment_.apiPort},
                                           {"version", environment_.version},
                                           {"websocketPort", wsPort ? Json(*wsPort) : Json(nullptr)}});
    if (decision.clearCookie) {
        logger().info("removing invalid token");
        answer.headers.emplace_back("Set-Cookie", clearedTokenCookie());
    }
    return answer;
}

WebAnswer WebUiRoutes::staticFile(const std::string& relative) const {
    // A leading "/" would make the path absolute, and `root / wanted` would then drop the root
    // altogether.
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos) return notFound();
    const std::filesystem::path wanted(relative);
    for (const auto& part : wanted) {
        // Compared part by part, so "a..b.js" is allowed while "css/../x" is refused.
        if (part == "..") return notFound();
    }
    std::error_code ec;
    const auto root = std::filesystem::canonical(environment_.assetsDir / "static", ec);
    if (ec) return notFound();
    // Resolves links and fails for a missing file, which also ends in 404.
    const auto file = std::filesystem::canonical(root / wanted, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return notFound();
    // A link inside the folder must not lead out of it.
    const auto inside = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    // Compares whole path parts, not characters: with root "/srv/static", the file
    // "/srv/static-old/x" differs at the second name, though a text prefix test would accept it.
    if (inside.first != root.end()) return notFound();
    WebAnswer answer;
    answer.contentType = contentTypeOf(file);
    // Only the path is set; the file is neither opened nor read here.
    answer.file = file;
    return answer;
}

// Judged from the token store, the own address and alwaysToken alone: none of them waits for the
// service's start-up, and neither does this route.
WebAnswer WebUiRoutes::downloadLogs(const WebRequest& request) const {
    try {
        const std::string token = cookieValue(request.cookie, "token");
        const GateInputs in = judged(request, token);
        // The gate runs before the builder is looked at and before anything is queued, so a
        // refused client cannot start a bundle.
        if (!logDownloadAllowed(in.clientType, in.tokenValid, in.alwaysToken)) {
            return textAnswer(403, "Invalid or missing token");
        }
        if (!environment_.buildBundle) return textAnswer(500, "ZIP file creation failed");
        // Bundles are made one at a time, on their own lane.
        return later(WorkLane::bundles, environment_.buildBundle, bundleFailed);
    } catch (const std::exception& e) {
        // Caught here rather than in answer(), so failures before and during the build are logged
        // with the same message.
        return bundleFailed(e);
    }
}

}  // namespace orva
