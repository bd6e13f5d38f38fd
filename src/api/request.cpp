/*
 * Builds the envelope of one client request and carries it from receipt to the finished answer
 * text. The constructor checks the command, keeps a masked copy for the echo and starts the
 * response as an error; actions then merge members into it and record error texts.
 * process_response() settles the status from those texts and adds the echo, and both
 * get_response_to_send() and envelopeAround() run it before writing the text. File answers and
 * streamed JSON go through the shared file_ object instead, which the destructor abandons unless a
 * server has taken it.
 */
#include "api/request.hpp"

#include <iterator>
#include <stdexcept>

#include "api/api_settings.hpp"
#include "core/client_json.hpp"
#include "core/json_writer.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"
#include "serving/content_disposition.hpp"

namespace orva {

namespace {

const std::vector<Request::Header>& jsonHeaders() {
    static const std::vector<Request::Header> headers{{"Content-type", "application/json"},
                                                      {"Access-Control-Allow-Origin", "*"}};
    return headers;
}

std::size_t utf8Length(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so a character counts once by
        // its lead byte: 0xC3 0xA9 gives 1.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Texts longer than this are shown as their head and length in log lines and large echoes.
constexpr std::size_t kShownText = 200;

// About the length of the value's text, without writing it.
std::size_t approximateTextSize(const Request::Json& value) {
    switch (value.type()) {
        case Request::Json::value_t::object: {
            std::size_t size = 2;
            // The 6 stands for the key's quotes, the colon and the separators. {"Request":"x"}
            // gives 2 + 7 + 6 + 3 = 18. Escapes are not counted, so the result is only an
            // estimate.
            for (auto it = value.begin(); it != value.end(); ++it)
                size += it.key().size() + 6 + approximateTextSize(*it);
            return size;
        }
        case Request::Json::value_t::array: {
            std::size_t size = 2;
            for (const auto& element : value) size += 2 + approximateTextSize(element);
            return size;
        }
        case Request::Json::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        default:
            return 8;
    }
}

// About the length of the text of maskSecretsShortened(value, maxText), without making it.
std::size_t approximateShortenedSize(const Request::Json& value, std::size_t maxText) {
    switch (value.type()) {
        case Request::Json::value_t::object: {
            std::size_t size = 2;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // A secret counts as its mask, whatever its value holds, because the value is not
                // descended into.
                size += it.key().size() + 6 +
                        (isSecretKey(it.key()) ? kMaskedSecret.size() + 2 : approximateShortenedSize(*it, maxText));
            }
            return size;
        }
        case Request::Json::value_t::array: {
            std::size_t size = 2;
            for (const auto& element : value) size += 2 + approximateShortenedSize(element, maxText);
            return size;
        }
        case Request::Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return (text.size() > maxText ? logExcerpt(text, maxText, maxText).size() : text.size()) + 2;
        }
        default:
            return 8;
    }
}

// The request as received, in the form its echo shows it: secrets left out, so a password never
// comes back. In the echo of a very large request each long text is its head and length, so the
// answer stays small; if even that is large, the echo is the head and length of its text. Made
// once, when the request comes: the actions may change their copy, and a large request is never
// held twice.
Request::Json echoOf(const Request::Json& command) {
    // A request with one text of 20000 bytes fails this test against 16384, but passes the next
    // one, where that text counts only as its excerpt. Thousands of short members shrink in
    // neither estimate and end in the cut excerpt.
    if (approximateTextSize(command) <= Request::kEchoLimit) return maskSecrets(command);
    if (approximateShortenedSize(command, kShownText) <= Request::kEchoLimit) {
        return maskSecretsShortened(command, kShownText);
    }
    return clientJsonExcerpt(command, ClientTextForm::textsCutAt(kShownText), Request::kEchoLimit);
}

}  // namespace

Request::Request(Json command, std::optional<std::string> clientIP, bool isWebsocket)
    : isWebsocket_(isWebsocket), trustedOrigin_(isWebsocket), file_(std::make_shared<FileAnswer>()) {
    // Both checks come before any use of the command, since the code below looks up members and
    // reads "Request" as present.
    if (!command.is_object()) throw std::invalid_argument("The request must be a JSON object");
    if (!command.contains("Request")) throw std::invalid_argument("The request has no \"Request\"");
    // Must come before the move on the next line, which leaves `command` without its content.
    clientCommand_ = echoOf(command);
    command_ = std::move(command);
    response_ = Json::object();
    clientIp_ = std::move(clientIP);
    if (auto params = command_.find("Params"); params != command_.end() && !params->is_object()) {
        errors_.emplace_back("The \"Params\" must be an object");
        // Erasing the wrong-typed member means later readers find either an object or no "Params"
        // at all; the error text above keeps the failure visible in the answer.
        command_.erase(params);
        constructionFailed_ = true;
    }
    add_to_Response(Json{{"Request", command_["Request"]}});
    // The status is an error until process_errors() finds no error text, so an envelope read
    // before that never claims success. The JSON type keeps insertion order, so "Request" stays
    // ahead of "Status".
    add_to_Response(Json{{"Status", "error"}});
    headers_ = jsonHeaders();
}

Request::~Request() {
    // A taken answer is left alone, because the server streaming it may outlive this request.
    if (isFile_ && !fileTaken_) file_->abandon();
}

std::shared_ptr<FileAnswer> Request::takeFileAnswer() {
    fileTaken_ = true;
    return file_;
}

void Request::Response_update(Json& d1, const Json& d2) {
    for (auto it = d2.begin(); it != d2.end(); ++it) {
        auto existing = d1.find(it.key());
        // Only two objects merge. {"A":{"x":1}} updated with {"A":{"y":2}} keeps both x and y,
        // while an update of {"A":3} replaces the whole object; arrays are replaced too, not
        // joined.
        if (existing != d1.end() && existing->is_object() && it->is_object()) {
            Response_update(*existing, *it);
        } else {
            d1[it.key()] = *it;
        }
    }
}

void Request::add_to_Response(const Json& ndict, std::initializer_list<std::string_view> path) {
    try {
        if (path.size() == 0) {
            if (!ndict.is_object()) throw std::invalid_argument("only a JSON object can be merged into the response");
            Response_update(response_, ndict);
            return;
        }
        Json nest = ndict;
        // Wraps from the last key outwards: the path {"a", "b"} with the value 5 becomes first
        // {"b":5}, then {"a":{"b":5}}. Merging that leaves other members of "a" in place.
        for (auto key = std::rbegin(path); key != std::rend(path); ++key) {
            Json level = Json::object();
            level[std::string(*key)] = std::move(nest);
            nest = std::move(level);
        }
        Response_update(response_, nest);
    } catch (const std::exception& e) {
        errors_.emplace_back(e.what());
        logger().error("Error adding to reposnse", e.what());
    }
}

void Request::process_errors() {
    if (errors_.empty()) {
        // Overwrites a status an action wrote itself; an action reports failure by adding an error
        // text.
        Response_update(response_, Json{{"Status", "ok"}});
        return;
    }
    Response_update(response_, Json{{"Status", "error"}});
    std::string message;
    // The texts are joined without a separator, in the order they were added.
    for (const auto& text : errors_) message += text;
    Response_update(response_, Json{{"StatusMessage", message}});
}

void Request::processEcho(bool addEcho) {
    if (!addEcho) return;
    Response_update(response_, Json{{"Echo", clientCommand_}});
}

void Request::process_response() {
    process_errors();
    const bool addEcho = apiEchoOn();
    // A set echo step replaces the default one and runs even when the echo is off, so it must heed
    // addEcho itself. The status is already settled when it runs.
    if (echoStep_) {
        echoStep_(*this, addEcho);
    } else {
        processEcho(addEcho);
    }
}

std::string Request::get_response_to_send() {
    process_response();
    return dumpClientJson(response_);
}

void Request::setResponseFile(std::string_view filename, std::string_view contentType) {
    isFile_ = true;
    // Replaces the JSON headers as a whole, so headers set earlier do not survive.
    headers_ = {{"Content-Type", std::string(contentType)},
                {"Content-Disposition", contentDisposition(filename)},
                {"Cache-Control", "no-cache"},
                {"Connection", "close"},
                {"Access-Control-Allow-Origin", "*"}};
}

void Request::setStreamedJson() {
    // Marks the answer as a file too, so the destructor abandons it if no server takes it; the
    // headers stay as they are.
    isFile_ = true;
    streamedJson_ = true;
}

std::pair<std::string, std::string> Request::envelopeAround(const std::string& member) {
    // A control character never stands unescaped in client text, so the mark is found only where
    // it was put.
    static constexpr std::string_view kMark = "\x01streamed\x01";
    // The member's value is set aside and a mark takes its place, so a large value is never
    // written here. With the mark as the value of "Data", the text {"Data":MARK,"Status":"ok"}
    // splits into {"Data": and ,"Status":"ok"}. The value goes back before the search, so a lost
    // mark does not lose it.
    Json held = std::move(response_[member]);
    response_[member] = renderedJson(kMark);
    process_response();
    std::string text = dumpClientJson(response_);
    response_[member] = std::move(held);
    const auto at = text.find(kMark);
    if (at == std::string::npos) throw std::logic_error("the envelope lost its member " + member);
    std::string tail = text.substr(at + kMark.size());
    text.resize(at);
    return {std::move(text), std::move(tail)};
}

std::optional<Request::Header> Request::getHeader() {
    // Callers drain the list by calling until nothing comes back; headers() shows only the pairs
    // still left.
    if (headers_.empty()) return std::nullopt;
    Header first = std::move(headers_.front());
    headers_.erase(headers_.begin());
    return first;
}

std::string Request::printable() const {
    ClientTextForm form = ClientTextForm::textsCutAt(kShownText);
    // Declared outside the block so that it lives as long as `form`, which is given this text.
    std::string fileLength;
    if (auto params = command_.find("Params"); params != command_.end() && params->is_object()) {
        if (auto file = params->find("file");
            file != params->end() && file->is_string() && !file->get_ref<const std::string&>().empty()) {
            fileLength = std::to_string(utf8Length(file->get_ref<const std::string&>())) + " bytes";
            // Points at the node inside command_, so command_ must not change until the excerpt is
            // made. An empty "file" is not replaced.
            form.shownAs = &*file;
            form.shownAsText = fileLength;
        }
    }
    return clientJsonExcerpt(command_, form, kLogExcerptLimit);
}

}  // namespace orva
