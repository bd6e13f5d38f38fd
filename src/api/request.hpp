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

#include "api/byte_budget.hpp"
#include "api/request_limits.hpp"

namespace orva {

// The chunks of a file answer. A producer thread appends chunks and marks the end; the server's
// thread takes them in order. Shared, because a producer may outlive the request's scope.
// The bytes appended but not yet written to the client are bounded twice: by the answer's own
// small buffer, so a producer waits for its client to catch up, and by a budget that the answers
// of the whole service share, so that clients that do not read hold no more than it together.
class FileAnswer {
    struct State;

public:
    static constexpr std::size_t kMaxUnsentBytes = kFileAnswerUnsentBytes;
    // A consumer that takes nothing for this long while a producer waits has gone.
    static constexpr std::chrono::minutes kConsumerStallLimit = kFileClientStallLimit;

    // A chunk handed to the consumer. Its bytes keep their room in the answer's buffer and in the
    // shared budget until the consumer drops it, after writing it.
    class Chunk {
    public:
        Chunk() = default;
        ~Chunk();
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        std::string bytes;

    private:
        friend class FileAnswer;
        std::shared_ptr<State> state_;
        std::size_t counted_ = 0;
        ByteBudget::Lease shared_;
    };

    explicit FileAnswer(std::size_t maxUnsentBytes = kMaxUnsentBytes,
                        std::chrono::milliseconds consumerStallLimit = kConsumerStallLimit,
                        std::shared_ptr<ByteBudget> shared = nullptr);
    ~FileAnswer();
    FileAnswer(const FileAnswer&) = delete;
    FileAnswer& operator=(const FileAnswer&) = delete;

    // The budget of unsent answer bytes this answer counts against besides its own buffer, the
    // holder it counts as there (its client's address), and how long its client may take nothing
    // while a producer waits; set before the first append.
    void shareBudget(std::shared_ptr<ByteBudget> shared,
                     std::chrono::milliseconds consumerStallLimit = kConsumerStallLimit, std::string holder = {});

    // Waits while the chunk finds no room. False when the answer was abandoned: the chunk is
    // dropped and the producer should stop.
    bool append(std::string chunk);
    // The same for bytes that become the chunk only once there is room for them, so a waiting
    // producer holds them once.
    bool appendCopy(std::span<const std::uint8_t> bytes);
    // The chunks appended so far, taken or not.
    std::size_t size() const;
    // A copy of chunk `index` (empty once taken or released); the caller has seen size() > index.
    std::string chunk(std::size_t index) const;
    // Frees chunks before `index` that the consumer has already sent.
    void releaseBefore(std::size_t index);
    // Chunk `index` handed over to the consumer, which takes the chunks in order; the chunks
    // before it count as sent. The caller has seen size() > index.
    std::shared_ptr<Chunk> take(std::size_t index);

    // The producer stopped appending: after its last chunk, or after a failure (setFailed first).
    void setReady();
    bool isReady() const;
    // The transfer stopped short: the chunks so far are not the whole file.
    void setFailed();
    bool failed() const;
    // Failed and ready at once: the answer ends short.
    void fail();

    // Nobody will take further chunks (the client left): waiting producers return, later appends
    // are dropped, the chunks held are freed.
    void abandon();
    bool abandoned() const;
    // Appended or taken, and not yet dropped by the consumer.
    std::size_t unsentBytes() const;

    // The whole file's length in bytes, when the producer knows it before the first chunk.
    void setExpectedSize(std::uint64_t bytes);
    std::optional<std::uint64_t> expectedSize() const;

    // The producer is at work though it has nothing to add yet (an archive entry being deflated, a
    // recording the meter still records): a server waiting for chunks does not take the answer
    // for stalled.
    void markProgress();
    // The last append or progress mark.
    std::chrono::steady_clock::time_point lastProgress() const;

    // Since when the producer waits for room in the shared budget; none while it does not.
    std::optional<std::chrono::steady_clock::time_point> waitingForRoomSince() const;
    // Whether another answer waits for room that this one's holder holds in the shared budget.
    bool holdsAwaitedRoom() const;

    // Called (on the producer's thread, without the lock held) after each append and at the end,
    // so a server can wake its stream instead of waiting out its poll interval.
    void setNotifier(std::function<void()> notifier);

private:
    std::shared_ptr<Chunk> waitForRoom(std::size_t bytes);
    std::optional<ByteBudget::Lease> waitForSharedRoom(std::size_t bytes);
    bool place(std::shared_ptr<Chunk> chunk);
    void notify();

    const std::size_t maxUnsent_;
    std::chrono::milliseconds stallLimit_;
    std::shared_ptr<ByteBudget> shared_;
    std::string holder_;
    std::shared_ptr<State> state_;
};

// The budget of unsent answer bytes that the servers of one service share: `bytes` of them over
// every file answer, an eighth of them per client address, so that clients that do not read keep
// no other client waiting. When all of them have been written after a busy while (a sixteenth of
// the budget in use at once), `drained` runs: by default the heap that the answers used goes back
// to the system.
std::shared_ptr<ByteBudget> makeAnswerBudget(std::size_t bytes = kAnswerBytesInFlight,
                                             std::function<void()> drained = {});

class Request {
public:
    using Json = nlohmann::ordered_json;
    // A request whose text is longer is echoed with each long text as its head and length.
    static constexpr std::size_t kEchoLimit = 16 * 1024;
    using Header = std::pair<std::string, std::string>;
    // The echo step: given the request and whether the setting "echo" is on.
    using EchoStep = std::function<void(Request&, bool addEcho)>;

    // `command` must be a JSON object with a member "Request"; otherwise std::invalid_argument.
    explicit Request(Json command, std::optional<std::string> clientIP = std::nullopt,
                     bool isWebsocket = false);
    // A file answer that no server took is abandoned, so its producer stops.
    ~Request();

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool isWebsocket() const { return isWebsocket_; }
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

// The one text form of JSON sent to clients: insertion order, ", " and ": " separators, no line
// breaks, every character outside ASCII as a lower-case \u escape. Rendered values
// (core/json_writer.hpp) are written as they stand.
std::string dumpClientJson(const Request::Json& value);

// The same text with the value of every secret member masked (as maskSecrets does), made without
// a copy of `value`: the text when it has at most `limit` characters, its length in every case.
struct MaskedClientText {
    std::string text;  // empty when longer than the limit
    std::size_t length = 0;
    bool complete = true;
};
MaskedClientText maskedClientJson(const Request::Json& value, std::size_t limit = static_cast<std::size_t>(-1));

// The value of "Content-Disposition" for a download: control characters stripped, the name
// quoted, and a UTF-8 form beside it when the name is not plain ASCII.
std::string contentDisposition(std::string_view filename);

// Reads a setting of the "app" section for the request path; set once at start-up by the service
// owner (before any request), read by every request. Until set, every key gives its default.
using SettingReader = std::function<Request::Json(const std::string& key, const Request::Json& def)>;
void setApiSettingReader(SettingReader reader);
Request::Json apiSetting(const std::string& key, const Request::Json& def);
// Reads anew the settings kept for every answer (whether "echo" is on): after the reader is set,
// and whenever the settings change.
void refreshApiSettings();
bool apiEchoOn();
// Points the reader at the service's settings store, and follows its changes.
void readApiSettingsFromConfig();

}  // namespace orva
