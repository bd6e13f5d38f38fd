#include "api/request.hpp"

#include <atomic>
#include <cctype>
#include <deque>
#include <iterator>
#include <stdexcept>

#include "api/secrets.hpp"
#include "core/allocator.hpp"
#include "core/config.hpp"
#include "core/json_writer.hpp"
#include "core/logger.hpp"

namespace orva {

// ---- FileAnswer ----

struct FileAnswer::State {
    mutable std::mutex mutex;
    std::condition_variable room;
    std::deque<std::shared_ptr<Chunk>> chunks;  // appended and not yet taken or released
    std::size_t first = 0;                      // the position of chunks.front()
    std::size_t unsent = 0;                     // the bytes of live chunks, and of room being waited for
    std::uint64_t releases = 0;                 // counts every chunk that gave its room back
    std::optional<ByteBudget::Lease> granted;   // shared room that came while its producer waited
    std::optional<std::chrono::steady_clock::time_point> roomWaitSince;  // the producer waits for shared room
    bool ready = false;
    bool failed = false;
    bool abandoned = false;
    std::optional<std::uint64_t> expectedSize;
    std::function<void()> notifier;
    std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
};

namespace {

// What a lock held over a FileAnswer must not drop: a chunk or a lease gives room back, which may
// wake the producer of another answer under that answer's lock.
struct Dropped {
    std::vector<std::shared_ptr<FileAnswer::Chunk>> chunks;
    std::optional<ByteBudget::Lease> lease;
};

}  // namespace

FileAnswer::Chunk::~Chunk() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->unsent -= counted_;
        ++state_->releases;
    }
    state_->room.notify_all();
}

FileAnswer::FileAnswer(std::size_t maxUnsentBytes, std::chrono::milliseconds consumerStallLimit,
                       std::shared_ptr<ByteBudget> shared)
    : maxUnsent_(maxUnsentBytes),
      stallLimit_(consumerStallLimit),
      shared_(std::move(shared)),
      state_(std::make_shared<State>()) {}

FileAnswer::~FileAnswer() {
    Dropped dropped;
    std::lock_guard lock(state_->mutex);
    dropped.chunks.assign(std::make_move_iterator(state_->chunks.begin()),
                          std::make_move_iterator(state_->chunks.end()));
    state_->chunks.clear();
    dropped.lease = std::move(state_->granted);
    state_->granted.reset();
}

void FileAnswer::shareBudget(std::shared_ptr<ByteBudget> shared, std::chrono::milliseconds consumerStallLimit,
                             std::string holder) {
    shared_ = std::move(shared);
    stallLimit_ = consumerStallLimit;
    holder_ = std::move(holder);
}

std::shared_ptr<FileAnswer::Chunk> FileAnswer::waitForRoom(std::size_t bytes) {
    std::shared_ptr<Chunk> room;
    {
        std::unique_lock lock(state_->mutex);
        auto& s = *state_;
        const auto fits = [&] { return s.abandoned || s.unsent == 0 || s.unsent + bytes <= maxUnsent_; };
        bool stalled = false;
        while (!fits() && !stalled) {
            const auto seen = s.releases;
            stalled = !s.room.wait_for(lock, stallLimit_, [&] { return fits() || s.releases != seen; });
        }
        if (stalled) {
            logger().error("File answer not read for", stallLimit_.count() / 1000, "s; giving it up");
        } else if (!s.abandoned) {
            s.unsent += bytes;
            room = std::make_shared<Chunk>();
            room->state_ = state_;
            room->counted_ = bytes;
        }
    }
    if (!room) {
        abandon();
        return nullptr;
    }
    if (!shared_) return room;
    auto lease = waitForSharedRoom(bytes);
    if (!lease) return nullptr;  // the room in the answer's buffer goes back with `room`
    room->shared_ = std::move(*lease);
    return room;
}

// Room in the shared budget comes as other answers are written. While this answer's own client has
// taken everything, waiting is not its fault and has no limit; while it holds bytes it does not
// take, the stall limit applies as for the answer's own buffer.
std::optional<ByteBudget::Lease> FileAnswer::waitForSharedRoom(std::size_t bytes) {
    std::weak_ptr<State> weak = state_;
    auto wait = shared_->acquire(
        bytes,
        [weak](ByteBudget::Lease lease) {
            const auto state = weak.lock();
            if (!state) return;
            Dropped dropped;
            {
                std::lock_guard lock(state->mutex);
                if (state->abandoned) {
                    dropped.lease = std::move(lease);
                } else {
                    state->granted = std::move(lease);
                }
            }
            state->room.notify_all();
        },
        holder_);
    std::optional<ByteBudget::Lease> lease;
    bool stalled = false;
    {
        std::unique_lock lock(state_->mutex);
        auto& s = *state_;
        if (!s.granted) s.roomWaitSince = std::chrono::steady_clock::now();
        while (!s.granted && !s.abandoned && !stalled) {
            const auto seen = s.releases;
            const auto moved = [&] { return s.granted || s.abandoned || s.releases != seen; };
            if (s.unsent > bytes) {
                stalled = !s.room.wait_for(lock, stallLimit_, moved);
            } else {
                s.room.wait(lock, moved);
            }
        }
        s.roomWaitSince.reset();
        if (s.granted && !s.abandoned && !stalled) {
            lease = std::move(s.granted);
            s.granted.reset();
        }
    }
    if (lease) return lease;
    if (stalled) logger().error("File answer not read for", stallLimit_.count() / 1000, "s; giving it up");
    shared_->cancel(wait);
    abandon();
    return std::nullopt;
}

// A chunk that finds the answer abandoned is dropped with the parameter, outside the lock.
bool FileAnswer::place(std::shared_ptr<Chunk> chunk) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->abandoned) return false;
        state_->chunks.push_back(std::move(chunk));
        state_->progress = std::chrono::steady_clock::now();
    }
    notify();
    return true;
}

bool FileAnswer::append(std::string chunk) {
    auto room = waitForRoom(chunk.size());
    if (!room) return false;
    room->bytes = std::move(chunk);
    return place(std::move(room));
}

bool FileAnswer::appendCopy(std::span<const std::uint8_t> bytes) {
    auto room = waitForRoom(bytes.size());
    if (!room) return false;
    room->bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return place(std::move(room));
}

std::size_t FileAnswer::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->first + state_->chunks.size();
}

std::string FileAnswer::chunk(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    if (index < state_->first) return {};
    return state_->chunks.at(index - state_->first)->bytes;
}

void FileAnswer::releaseBefore(std::size_t index) {
    Dropped dropped;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    while (s.first < index && !s.chunks.empty()) {
        dropped.chunks.push_back(std::move(s.chunks.front()));
        s.chunks.pop_front();
        ++s.first;
    }
}

std::shared_ptr<FileAnswer::Chunk> FileAnswer::take(std::size_t index) {
    Dropped dropped;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (index < s.first) return std::make_shared<Chunk>();  // taken or released before: the chunk is gone
    while (s.first < index && !s.chunks.empty()) {
        dropped.chunks.push_back(std::move(s.chunks.front()));
        s.chunks.pop_front();
        ++s.first;
    }
    if (s.chunks.empty()) throw std::out_of_range("file answer chunk " + std::to_string(index));
    auto chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    ++s.first;
    return chunk;
}

void FileAnswer::setReady() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready = true;
    }
    notify();
}

bool FileAnswer::isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

void FileAnswer::setFailed() {
    std::lock_guard lock(state_->mutex);
    state_->failed = true;
}

bool FileAnswer::failed() const {
    std::lock_guard lock(state_->mutex);
    return state_->failed;
}

void FileAnswer::fail() {
    {
        std::lock_guard lock(state_->mutex);
        state_->failed = true;
        state_->ready = true;
    }
    notify();
}

void FileAnswer::abandon() {
    Dropped dropped;
    {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        s.abandoned = true;
        s.first += s.chunks.size();
        dropped.chunks.assign(std::make_move_iterator(s.chunks.begin()), std::make_move_iterator(s.chunks.end()));
        s.chunks.clear();
        dropped.lease = std::move(s.granted);
        s.granted.reset();
    }
    state_->room.notify_all();
}

bool FileAnswer::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

std::size_t FileAnswer::unsentBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->unsent;
}

void FileAnswer::setExpectedSize(std::uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->expectedSize = bytes;
}

std::optional<std::uint64_t> FileAnswer::expectedSize() const {
    std::lock_guard lock(state_->mutex);
    return state_->expectedSize;
}

void FileAnswer::markProgress() {
    std::lock_guard lock(state_->mutex);
    state_->progress = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point FileAnswer::lastProgress() const {
    std::lock_guard lock(state_->mutex);
    return state_->progress;
}

void FileAnswer::setNotifier(std::function<void()> notifier) {
    std::lock_guard lock(state_->mutex);
    state_->notifier = std::move(notifier);
}

void FileAnswer::notify() {
    std::function<void()> notifier;
    {
        std::lock_guard lock(state_->mutex);
        notifier = state_->notifier;
    }
    if (notifier) notifier();
}

std::optional<std::chrono::steady_clock::time_point> FileAnswer::waitingForRoomSince() const {
    std::lock_guard lock(state_->mutex);
    return state_->roomWaitSince;
}

bool FileAnswer::holdsAwaitedRoom() const {
    if (!shared_) return false;
    std::size_t awaiting = shared_->awaitingFrom(holder_);
    // The answer's own producer, waiting for room of its own, is no other.
    if (awaiting > 0 && waitingForRoomSince()) --awaiting;
    return awaiting > 0;
}

std::shared_ptr<ByteBudget> makeAnswerBudget(std::size_t bytes, std::function<void()> drained) {
    auto budget = ByteBudget::create(bytes);
    budget->shareByHolder(bytes / kAnswerBudgetSharesPerClient);
    budget->whenDrained(bytes / 16, drained ? std::move(drained) : returnFreeMemory);
    return budget;
}

// ---- Request ----

namespace {

const std::vector<Request::Header>& jsonHeaders() {
    static const std::vector<Request::Header> headers{{"Content-type", "application/json"},
                                                      {"Access-Control-Allow-Origin", "*"}};
    return headers;
}

std::size_t utf8Length(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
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
            for (auto it = value.begin(); it != value.end(); ++it) size += it.key().size() + 6 + approximateTextSize(*it);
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

}  // namespace

Request::Request(Json command, std::optional<std::string> clientIP, bool isWebsocket)
    : isWebsocket_(isWebsocket), trustedOrigin_(isWebsocket), file_(std::make_shared<FileAnswer>()) {
    if (!command.is_object()) throw std::invalid_argument("The request must be a JSON object");
    if (!command.contains("Request")) throw std::invalid_argument("The request has no \"Request\"");
    clientCommand_ = command;
    command_ = std::move(command);
    response_ = Json::object();
    clientIp_ = std::move(clientIP);
    if (auto params = command_.find("Params"); params != command_.end() && !params->is_object()) {
        errors_.emplace_back("The \"Params\" must be an object");
        command_.erase(params);
        constructionFailed_ = true;
    }
    add_to_Response(Json{{"Request", command_["Request"]}});
    add_to_Response(Json{{"Status", "error"}});
    headers_ = jsonHeaders();
}

Request::~Request() {
    if (isFile_ && !fileTaken_) file_->abandon();
}

std::shared_ptr<FileAnswer> Request::takeFileAnswer() {
    fileTaken_ = true;
    return file_;
}

void Request::Response_update(Json& d1, const Json& d2) {
    for (auto it = d2.begin(); it != d2.end(); ++it) {
        auto existing = d1.find(it.key());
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
        Response_update(response_, Json{{"Status", "ok"}});
        return;
    }
    Response_update(response_, Json{{"Status", "error"}});
    std::string message;
    for (const auto& text : errors_) message += text;
    Response_update(response_, Json{{"StatusMessage", message}});
}

void Request::processEcho(bool addEcho) {
    if (!addEcho) return;
    // The echo is what the client sent, secrets left out: a password must not come back. In the
    // echo of a very large request each long text is its head and length, so the answer stays
    // small; if even that is large, the echo is the head and length of its text.
    Json echo;
    if (approximateTextSize(clientCommand_) <= kEchoLimit) {
        echo = maskSecrets(clientCommand_);
    } else {
        echo = maskSecretsShortened(clientCommand_, kShownText);
        if (approximateTextSize(echo) > kEchoLimit) echo = logExcerpt(dumpClientJson(echo), kEchoLimit);
    }
    Response_update(response_, Json{{"Echo", std::move(echo)}});
}

void Request::process_response() {
    process_errors();
    const bool addEcho = apiEchoOn();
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
    headers_ = {{"Content-Type", std::string(contentType)},
                {"Content-Disposition", contentDisposition(filename)},
                {"Cache-Control", "no-cache"},
                {"Connection", "close"},
                {"Access-Control-Allow-Origin", "*"}};
}

void Request::setStreamedJson() {
    isFile_ = true;
    streamedJson_ = true;
}

std::pair<std::string, std::string> Request::envelopeAround(const std::string& member) {
    // A control character never stands unescaped in client text, so the mark is found only where
    // it was put.
    static constexpr std::string_view kMark = "\x01streamed\x01";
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
    if (headers_.empty()) return std::nullopt;
    Header first = std::move(headers_.front());
    headers_.erase(headers_.begin());
    return first;
}

std::string Request::printable() const {
    Json copy = maskSecretsShortened(command_, kShownText);
    if (auto params = command_.find("Params"); params != command_.end() && params->is_object()) {
        if (auto file = params->find("file"); file != params->end() && file->is_string() &&
                                              !file->get_ref<const std::string&>().empty()) {
            copy["Params"]["file"] = std::to_string(utf8Length(file->get_ref<const std::string&>())) + " bytes";
        }
    }
    return logExcerpt(dumpClientJson(copy));
}

// ---- JSON text ----

namespace {

// Client text, or only its length once it passes `limit` characters.
class ClientText {
public:
    explicit ClientText(std::size_t limit) : limit_(limit) {}
    void add(std::string_view text) {
        length_ += text.size();
        if (length_ <= limit_) text_.append(text);
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    std::string take() { return std::move(text_); }
    std::size_t length() const { return length_; }
    bool complete() const { return length_ <= limit_; }

private:
    std::size_t limit_;
    std::size_t length_ = 0;
    std::string text_;
};

void writeJson(ClientText& out, const Request::Json& value, bool maskSecretValues) {
    using Json = Request::Json;
    switch (value.type()) {
        case Json::value_t::object: {
            out.add('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.add(", ");
                first = false;
                out.add(Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace));
                out.add(": ");
                if (maskSecretValues && isSecretKey(it.key())) {
                    out.add(Json(kMaskedSecret).dump(-1, ' ', true, Json::error_handler_t::replace));
                } else {
                    writeJson(out, *it, maskSecretValues);
                }
            }
            out.add('}');
            break;
        }
        case Json::value_t::array: {
            out.add('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.add(", ");
                first = false;
                writeJson(out, element, maskSecretValues);
            }
            out.add(']');
            break;
        }
        default:
            if (const auto* rendered = renderedText(value)) {
                out.add(std::string_view(reinterpret_cast<const char*>(rendered->data()), rendered->size()));
            } else {
                out.add(value.dump(-1, ' ', true, Json::error_handler_t::replace));
            }
    }
}

}  // namespace

std::string dumpClientJson(const Request::Json& value) {
    ClientText out(static_cast<std::size_t>(-1));
    writeJson(out, value, false);
    return out.take();
}

MaskedClientText maskedClientJson(const Request::Json& value, std::size_t limit) {
    ClientText out(limit);
    writeJson(out, value, true);
    return MaskedClientText{out.complete() ? out.take() : std::string(), out.length(), out.complete()};
}

std::string contentDisposition(std::string_view filename) {
    std::string cleaned;
    bool ascii = true;
    for (unsigned char c : filename) {
        if (c < 0x20 || c == 0x7F) continue;  // CR/LF would end the header
        if (c >= 0x80) ascii = false;
        cleaned += static_cast<char>(c);
    }
    if (cleaned.empty()) cleaned = "file";
    std::string quoted;
    for (unsigned char c : cleaned) {
        if (c >= 0x80) {
            quoted += '_';
        } else {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += static_cast<char>(c);
        }
    }
    std::string value = "attachment; filename=\"" + quoted + "\"";
    if (!ascii) {
        static const char* hex = "0123456789ABCDEF";
        value += "; filename*=UTF-8''";
        for (unsigned char c : cleaned) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
                value += static_cast<char>(c);
            } else {
                value += '%';
                value += hex[c >> 4];
                value += hex[c & 0x0F];
            }
        }
    }
    return value;
}

// ---- settings ----

namespace {
std::atomic<std::shared_ptr<const SettingReader>>& settingReader() {
    static std::atomic<std::shared_ptr<const SettingReader>> reader;
    return reader;
}

// Every answer asks for it: kept as read at the last change of the settings.
std::atomic<bool>& echoOn() {
    static std::atomic<bool> on{true};
    return on;
}
}  // namespace

void setApiSettingReader(SettingReader reader) {
    settingReader().store(std::make_shared<const SettingReader>(std::move(reader)));
    refreshApiSettings();
}

void refreshApiSettings() {
    const Request::Json echo = apiSetting("echo", true);
    echoOn().store(echo.is_boolean() ? echo.get<bool>() : !echo.is_null(), std::memory_order_relaxed);
}

bool apiEchoOn() { return echoOn().load(std::memory_order_relaxed); }

Request::Json apiSetting(const std::string& key, const Request::Json& def) {
    const auto reader = settingReader().load();
    if (!reader || !*reader) return def;
    return (*reader)(key, def);
}

void readApiSettingsFromConfig() {
    setApiSettingReader([](const std::string& key, const Request::Json& def) { return config().get(key, def); });
    config().whenChanged(refreshApiSettings);
}

}  // namespace orva
