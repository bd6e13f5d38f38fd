#pragma once
// The envelope every client request travels in, from the server that received it through the
// dispatcher and the action back to the server that sends the answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/file_answer.hpp"
#include "serving/byte_budget.hpp"
#include "serving/request_limits.hpp"

namespace orva {

class Request {
public:
    using Json = nlohmann::ordered_json;
    // A request whose text is longer is echoed with each long text as its head and length.
    static constexpr std::size_t kEchoLimit = 16 * 1024;
    using Header = std::pair<std::string, std::string>;
    // The echo step: given the request and whether the setting "echo" is on.
    using EchoStep = std::function<void(Request&, bool addEcho)>;

    // `command` must be a JSON object with a member "Request"; otherwise std::invalid_argument.
    explicit Request(Json command, std::optional<std::string> clientIP = std::nullopt, bool isWebsocket = false);
    // A file answer that no server took is abandoned, so its producer stops.
    ~Request();

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool isWebsocket() const { return isWebsocket_; }
    // The request as received, as its echo shows it (secrets masked, a large one shortened).
    const Json& clientCommand() const { return clientCommand_; }
    Json& command() { return command_; }
    const Json& command() const { return command_; }
    const std::optional<std::string>& clientIp() const { return clientIp_; }

    // The request as the WebSocket admission authenticated it: a token that admitted the
    // connection counts for the token rule like the envelope's own "token".
    void setConnectionToken(std::string token) { connectionToken_ = std::move(token); }
    const std::optional<std::string>& connectionToken() const { return connectionToken_; }
    // Whether the origin alone lets the request pass the token levels (channel re-runs of a
    // checked configuration). Defaults to isWebsocket; a server that judges each message by the
    // client's address and login state sets it false.
    void setTrustedOrigin(bool trusted) { trustedOrigin_ = trusted; }
    bool trustedOrigin() const { return trustedOrigin_; }

    std::vector<std::string>& errors() { return errors_; }
    const std::vector<std::string>& errors() const { return errors_; }
    void addError(std::string text) { errors_.push_back(std::move(text)); }
    // True when building the envelope already recorded an error: the action must not run.
    bool constructionFailed() const { return constructionFailed_; }

    // Deep-merges `ndict` into the response; with a path, `ndict` is placed under the nested keys.
    // Never throws: a failure becomes an error text.
    void add_to_Response(const Json& ndict, std::initializer_list<std::string_view> path = {});
    static void Response_update(Json& d1, const Json& d2);

    // The response envelope under construction; actions may write members directly.
    Json& response() { return response_; }
    const Json& get_response() const { return response_; }

    void process_errors();
    void processEcho(bool addEcho);
    void process_response();
    void setEchoStep(EchoStep step) { echoStep_ = std::move(step); }
    // The finished envelope as the wire text (UTF-8, ASCII-only with \u escapes).
    std::string get_response_to_send();

    // File mode.
    void setResponseFile(std::string_view filename = "file", std::string_view contentType = "text/plain");
    bool isFile() const { return isFile_; }
    const std::shared_ptr<FileAnswer>& fileBytes() const { return file_; }
    // The budget of unsent answer bytes of the server that took the request, where the answer
    // counts as its client's address, and how long its client may take nothing of a file answer;
    // before dispatch.
    void setAnswerBudget(std::shared_ptr<ByteBudget> budget,
                         std::chrono::milliseconds consumerStallLimit = FileAnswer::kConsumerStallLimit) {
        file_->shareBudget(std::move(budget), consumerStallLimit, clientIp_.value_or(std::string()));
    }
    // The server that streams the answer takes it over; the request then no longer abandons it.
    std::shared_ptr<FileAnswer> takeFileAnswer();
    void setReady() { file_->setReady(); }
    bool isReady() const { return file_->isReady(); }

    // A JSON answer written as it is made, for answers that grow with what they show (histories):
    // the server that allows it, before the dispatch, streams the envelope's text from
    // fileBytes() as a file answer (chunked or close-delimited over HTTP, one text message in
    // fragments over WebSocket) instead of sending get_response_to_send(). The JSON headers stay.
    void allowStreamedAnswer() { streamable_ = true; }
    bool streamedAnswerAllowed() const { return streamable_; }
    void setStreamedJson();
    bool isStreamedJson() const { return streamedJson_; }
    // The envelope's text before and after the value of its member `member`, finished as
    // get_response_to_send() finishes it.
    std::pair<std::string, std::string> envelopeAround(const std::string& member);

    // Removes and returns the first header pair; nothing when none is left.
    std::optional<Header> getHeader();
    const std::vector<Header>& headers() const { return headers_; }

    // The request for log lines: secrets left out, an uploaded "file" shown as its length, other
    // long texts as their head and length, and a long request cut to its head and length.
    std::string printable() const;

private:
    bool isWebsocket_;
    bool trustedOrigin_;
    bool constructionFailed_ = false;
    Json clientCommand_;
    Json command_;
    Json response_;
    std::vector<std::string> errors_;
    std::optional<std::string> clientIp_;
    std::optional<std::string> connectionToken_;
    std::vector<Header> headers_;
    bool isFile_ = false;
    bool fileTaken_ = false;
    bool streamable_ = false;
    bool streamedJson_ = false;
    std::shared_ptr<FileAnswer> file_;
    EchoStep echoStep_;
};

}  // namespace orva
