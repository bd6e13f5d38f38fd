#pragma once
// The API server's insides, shared by its units: the server state and the connection's session,
// a template over the stream. Each stream's session is made, and its Beast operations built,
// in units of their own (http_session_{plain,tls}*.cpp), so no unit builds them all.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "api/client_communication.hpp"
#include "api/file_answer_places.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "core/client_json.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "serving/admission.hpp"
#include "serving/answer_budget.hpp"
#include "serving/beast_names.hpp"
#include "serving/byte_budget.hpp"
#include "serving/connection_table.hpp"
#include "serving/http_body.hpp"
#include "serving/http_session_base.hpp"
#include "serving/in_flight.hpp"
#include "serving/listener.hpp"
#include "serving/loop_threads.hpp"
#include "serving/parked_admissions.hpp"
#include "serving/request_budget.hpp"
#include "serving/server_parts.hpp"
#include "serving/worker_pool.hpp"

namespace orva {

namespace api_http {

inline beast::string_view bv(std::string_view text) { return {text.data(), text.size()}; }

using StringResponse = http::response<http::string_body>;

// What a worker hands back to the connection after handling one POST.
struct Outcome {
    http::status status = http::status::ok;
    std::vector<Request::Header> headers;
    // A JSON answer as it goes on the wire, head and body, made on the worker; whether the
    // connection stays open after it.
    std::shared_ptr<const std::string> text;
    bool keep = false;
    std::shared_ptr<Request> fileRequest;    // set for a file answer
    FileAnswerPlaces::Place place;           // and its place among the server's file answers
    std::optional<std::string> busyRequest;  // the request refused as busy (503)
};

// The answer to a file request that finds the server sending as many file answers as it may:
// 503, with the refusal in words for the page that asked.
inline std::shared_ptr<StringResponse> busyResponse(const std::string& requestName, unsigned version) {
    auto response = std::make_shared<StringResponse>(http::status::service_unavailable, version);
    setServerFields(*response);
    response->set(http::field::content_type, "application/json");
    response->set(http::field::access_control_allow_origin, "*");
    response->body() = dumpClientJson(
        Request::Json{{"Request", requestName}, {"Status", "error"}, {"StatusMessage", kFileAnswersBusyMessage}});
    response->keep_alive(false);
    response->prepare_payload();
    return response;
}

}  // namespace api_http

struct ClientCommunication::Impl {
    Impl(int port, InterpretInterface& dispatcher, WorkerPool& workers, ClientCommunicationOptions options)
        : requestedPort(port),
          dispatcher(dispatcher),
          workers(workers),
          options(std::move(options)),
          table(ConnectionTable::Limits{this->options.maxConnections, this->options.maxConnectionsPerAddress}),
          bodies(this->options.bodyBudget ? this->options.bodyBudget
                                          : makeRequestBudget(this->options.inFlightBodyBytes)),
          answers(this->options.answerBudget ? this->options.answerBudget : makeAnswerBudget()),
          fileAnswers(FileAnswerPlaces::create(fileAnswerLimits(this->options))),
          quick(std::make_unique<WorkerPool>(quickPoolSize(this->options))) {
        if (this->options.certificateDir.empty()) this->options.certificateDir = basePath() / "certificates";
        if (!this->options.onFatal) {
            this->options.onFatal = [](const std::string&) { std::_Exit(EXIT_FAILURE); };
        }
    }

    int requestedPort;
    InterpretInterface& dispatcher;
    WorkerPool& workers;
    ClientCommunicationOptions options;

    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::optional<ssl::context> tls;
    std::optional<Listener> listener;
    std::optional<LoopThreads> threads;
    int boundPort = 0;
    bool started = false;

    std::atomic<std::size_t> active{0};
    ConnectionTable table;
    std::shared_ptr<ByteBudget> bodies;
    std::shared_ptr<ByteBudget> answers;
    std::atomic<ConnectionTable::Id> nextId{1};
    std::optional<ParkedAdmissions> parking;
    std::atomic<bool> stopping{false};
    // The file answers being sent, each holding its connection's place until read.
    std::shared_ptr<FileAnswerPlaces> fileAnswers;
    // The threads of quick requests (Action::quick); every other request runs on `workers`.
    std::unique_ptr<WorkerPool> quick;

    // Worker jobs that may still post to the io context.
    InFlight inFlight;

    // Producers of file answers wake connections through this; closed before teardown.
    std::mutex wakeMutex;
    bool wakeOpen = true;

    // The connections whose request is being handled, each with what tells it that the server
    // stops: the stop answers them rather than wait for a meter that may take seconds.
    std::mutex handledMutex;
    std::condition_variable handledDone;
    std::unordered_map<ConnectionTable::Id, std::function<void()>> handled;

    // Takes a connection's request in; false once the server stops (it answers the stop then).
    bool beginHandling(ConnectionTable::Id id, std::function<void()> tellStopping);
    void endHandling(ConnectionTable::Id id);
    // Marks the stop (false when it was marked already), then tells every connection whose
    // request is being handled and waits up to `bound` for them to have answered.
    bool stopHandled(std::chrono::milliseconds bound);

    // Quick requests only compute, and each writes its log lines under the log's one lock: more
    // threads than cores would only take turns, and more than a few only wait for that lock.
    static WorkerPoolSize quickPoolSize(const ClientCommunicationOptions& options) {
        std::size_t threads = options.quickThreads;
        if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
        return WorkerPoolSize{std::min<std::size_t>(2, threads), threads};
    }

    static FileAnswerPlaces::Limits fileAnswerLimits(const ClientCommunicationOptions& options) {
        FileAnswerPlaces::Limits limits;
        limits.total = options.maxFileAnswers ? options.maxFileAnswers : options.maxConnections * 3 / 8;
        limits.perClient = options.maxFileAnswersPerAddress;
        limits.unreadGrace = options.fileUnreadGrace;
        return limits;
    }

    // The action the dispatcher will run for `request`; null for an unknown name.
    std::shared_ptr<Action> actionOf(const Request& request) const {
        const auto& name = request.command().at("Request");
        if (!name.is_string()) return nullptr;
        return dispatcher.Actions().find(name.get_ref<const std::string&>());
    }

    // A place for a file answer of `client`, which `close` ends should it have to give the place
    // up; none, logged once while it stays so, when its clients or all clients stream as many as
    // they may and none of the others may give way.
    std::optional<FileAnswerPlaces::Place> fileAnswerPlace(const std::string& client, std::function<void()> close) {
        auto taken = fileAnswers->take(client, std::move(close));
        if (taken.evict) {
            const auto seconds = taken.evictedUnreadFor.count() / 1000;
            if (taken.reportEviction) {
                logger().warning("API file answer to", taken.evictedClient, "ended: unread for", seconds, "s while",
                                 client,
                                 "needs its place; more like it go to the debug log while all places stay taken");
            } else {
                logger().info("API file answer to", taken.evictedClient, "ended: unread for", seconds, "s while",
                              client, "needs its place");
            }
            taken.evict();
        }
        if (!taken.place && taken.reportRefusal) {
            if (fileAnswers->heldBy(client) < fileAnswers->limits().perClient) {
                logger().warning("API file answers refused: all", fileAnswers->limits().total, "are being sent");
            } else {
                logger().warning("API file answers to", client, "refused: it is sent", fileAnswers->limits().perClient,
                                 "already");
            }
        }
        return std::move(taken.place);
    }

    std::string judgePeer(const tcp::socket& socket) const {
        std::string address = socketPeerAddress(socket);
        return options.peerAddress ? options.peerAddress(address) : address;
    }

    void accepted(tcp::socket socket);
    template <class Session>
    void admit(const std::shared_ptr<Session>& session);
    // A session over plain TCP or TLS for an accepted socket, each made in a unit of its own.
    void admitPlain(std::string peer, tcp::socket socket);
    void admitTls(std::string peer, tcp::socket socket);
    void releaseSlot();
};

namespace api_http {

template <class Stream>
class HttpSession : public SessionBase<HttpSession<Stream>, Stream> {
    using Base = SessionBase<HttpSession<Stream>, Stream>;
    friend Base;
    using Base::buffer_;
    using Base::closed_;
    using Base::lowest;
    using Base::parser_;
    using Base::served_;
    using Base::shutdown;
    using Base::stream_;
    using Base::version_;

public:
    using Phase = ConnectionTable::Phase;

    template <class... Args>
    HttpSession(ClientCommunication::Impl& server, std::string peer, Args&&... args)
        : Base(std::forward<Args>(args)...),
          server_(server),
          peer_(std::move(peer)),
          id_(server.nextId++),
          requestStart_(std::chrono::steady_clock::now()),
          pollTimer_(stream_.get_executor()),
          deadline_(stream_.get_executor()) {}

    ~HttpSession() {
        if (file_) file_->setNotifier({});
        server_.endHandling(id_);
        server_.table.remove(id_);
        server_.releaseSlot();
    }

    ConnectionTable::Id id() const { return id_; }
    const std::string& peer() const { return peer_; }

    // Closes the connection from any thread (its place was given to a newer one).
    std::function<void()> closer() { return fromAnyThread(&HttpSession::close); }

    void start() {
        // A peer that connects and sends nothing gets a short while only.
        deadline_.expires_after(server_.options.firstByteTimeout);
        deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->close();
        });
        lowest().socket().async_wait(tcp::socket::wait_read,
                                     [self = this->shared_from_this()](beast::error_code ec) { self->firstByte(ec); });
    }

    // Called on the connection's strand when a producer added a chunk or finished.
    void wake() {
        if (waiting_) pollTimer_.cancel();
    }

private:
    void enter(Phase phase) { server_.table.setPhase(id_, phase); }

    std::chrono::steady_clock::time_point deadlineAfterStart(std::chrono::milliseconds limit) const {
        return requestStart_ + std::min(limit, server_.options.requestTimeout);
    }

    void firstByte(beast::error_code ec);

    void readHeader() { Base::readHeader(server_.options.maxBodyBytes); }

    void onHeader(beast::error_code ec) {
        if (ec) return this->onReadError(ec);
        auto& request = parser_->get();
        version_ = request.version();
        const auto length = parser_->content_length();
        if (request.method() == http::verb::post && !length) {
            // Without a length the body's size is unknown until read: refused before it is.
            logger().error("Error handling request:", "the request has no Content-Length");
            return sendStatus(http::status::internal_server_error);
        }
        if (length && *length > server_.options.maxBodyBytes) return sendStatus(http::status::payload_too_large);
        const std::size_t bodyBytes = this->announcedBodyBytes(server_.options.maxBodyBytes);
        if (bodyBytes == 0) return this->readBody();
        BodyRoom room;
        room.budget = server_.bodies;
        room.holder = requestHolder(
            judgeClientAddress(peer_, str(request[bv(kRealIpHeader)]), str(request[bv(kForwardSecretHeader)])));
        room.length = bodyBytes;
        room.whole = requestHeldBytes(bodyBytes);
        room.roomWait = server_.options.bodyRoomWait;
        room.deadline = deadlineAfterStart(server_.options.requestTimeout);
        enter(Phase::body);
        this->readBodyInRoom(std::move(room));
    }

    void noBodyRoom() {
        logger().warning("API request refused: too many request bodies in flight");
        sendStatus(http::status::service_unavailable);
    }

    // An answer to a request that could not be read: the connection ends with it.
    void refuse(http::status status) { sendStatus(status); }

    void onRequest(beast::error_code ec) {
        if (ec) return this->onReadError(ec);
        enter(Phase::served);
        lowest().expires_never();
        auto& request = parser_->get();
        version_ = request.version();
        switch (request.method()) {
            case http::verb::post:
                return dispatch();
            case http::verb::options: {
                auto response = std::make_shared<StringResponse>(http::status::ok, version_);
                setServerFields(*response);
                response->set("Access-Control-Allow-Origin", "*");
                response->set("Access-Control-Allow-Methods", "POST, OPTIONS");
                response->set("Access-Control-Allow-Headers", "Content-Type");
                response->keep_alive(keepsConnection());
                response->prepare_payload();
                return writeMessage(response);
            }
            default: {
                auto response = std::make_shared<StringResponse>(http::status::not_implemented, version_);
                setServerFields(*response);
                response->set(http::field::content_type, "text/html;charset=utf-8");
                response->body() =
                    "<!DOCTYPE HTML>\n<html>\n<head><title>Error response</title></head>\n<body>\n"
                    "<h1>Error response</h1>\n<p>Error code: 501</p>\n<p>Message: Unsupported method ('" +
                    str(http::to_string(request.method())) + "').</p>\n</body>\n</html>\n";
                response->keep_alive(false);
                response->prepare_payload();
                return writeMessage(response);
            }
        }
    }

    void dispatch() {
        auto& request = parser_->get();
        auto work = std::make_shared<DispatchWork>();
        work->body = std::move(request.body());
        work->lease = this->takeBodyLease();
        work->realIp = str(request[bv(kRealIpHeader)]);
        work->forwardSecret = str(request[bv(kForwardSecretHeader)]);
        work->peer = peer_;
        work->guard.emplace(server_.ioc->get_executor());
        work->startBy = deadlineAfterStart(server_.options.requestTimeout);
        work->version = version_;
        work->keep = keepsConnection();
        if (!server_.beginHandling(id_, stopNotice())) return sendStopping();
        server_.inFlight.begin();
        handling_ = true;
        auto self = this->shared_from_this();
        if (!server_.quick->post([self, work]() mutable { prepare(std::move(self), std::move(work)); })) {
            server_.inFlight.end();
            close();
        }
    }

    // While a request that may wait is handled nothing else is read; a peer that hangs up
    // meanwhile is seen here, so a request still waiting for a thread is not started. Data
    // instead of the end (a pipelined request, a TLS record) ends the watch. Quick requests are
    // answered too soon for it to matter.
    void watchForHangUp() {
        if (!handling_ || closed_) return;
        lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            char probe = 0;
            const auto got = ::recv(self->lowest().socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) self->close();
        });
    }

    struct DispatchWork {
        std::string body;
        std::string realIp;
        std::string forwardSecret;
        std::string peer;
        std::chrono::steady_clock::time_point startBy;  // not started later: its client has given up
        unsigned version = 11;
        bool keep = false;        // the connection stays open after a JSON answer
        ByteBudget::Lease lease;  // the body's bytes, given back once the request is handled
        std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
        std::shared_ptr<Request> request;
        std::optional<FileAnswerPlaces::Place> place;  // taken before a file action runs
    };

    // Whether the request should still be started: somebody waits for its answer, and not the
    // stop's.
    bool stillWanted(const DispatchWork& work) const {
        if (server_.stopping) return false;
        if (!gone_ && std::chrono::steady_clock::now() < work.startBy) return true;
        // Nobody waits for the answer any more; the meter is spared the work.
        logger().info("Request of a closed connection not started");
        return false;
    }

    // Our references go before the count does: once it is zero the server may be torn down, and
    // the session's end must not come after that.
    static void finished(std::shared_ptr<HttpSession> self, std::shared_ptr<DispatchWork> work) {
        auto& server = self->server_;
        self.reset();
        work.reset();
        server.inFlight.end();
    }

    // On a quick thread: the body is parsed and the request made. A quick request is handled here
    // too; one that may wait goes on to a thread of its own.
    static void prepare(std::shared_ptr<HttpSession> self, std::shared_ptr<DispatchWork> work) {
        auto& server = self->server_;
        if (!self->stillWanted(*work)) return finished(std::move(self), std::move(work));
        try {
            work->request = self->makeRequest(*work);
        } catch (const RequestTooLarge& e) {
            self->refuseTooLarge(*work, e.requestName());
            return finished(std::move(self), std::move(work));
        } catch (const std::exception& e) {
            self->failed(e.what());
            return finished(std::move(self), std::move(work));
        } catch (...) {
            self->failed("unknown error");
            return finished(std::move(self), std::move(work));
        }
        const auto action = server.actionOf(*work->request);
        if (action && action->answersWithFile()) {
            // Before the action starts a transfer that nobody would take.
            work->place = server.fileAnswerPlace(work->request->clientIp().value_or(""), self->closer());
            if (!work->place) {
                self->busy(*work->request);
                return finished(std::move(self), std::move(work));
            }
        }
        if (action && !action->quick()) {
            net::post(self->stream_.get_executor(), [self] { self->watchForHangUp(); });
            // The job takes this thread's references: it may end, and the server with it, before
            // this thread has left, so none may be dropped here after it.
            const bool queued = server.workers.post([self = std::move(self), work = std::move(work)]() mutable {
                if (self->stillWanted(*work)) self->handle(*work);
                finished(std::move(self), std::move(work));
            });
            if (!queued) {
                // The server is stopping: nothing is answered, and the refused job's references
                // are gone already.
                logger().error("Error handling request:", "the server is stopping");
                server.inFlight.end();
            }
            return;
        }
        self->handle(*work);
        finished(std::move(self), std::move(work));
    }

    std::shared_ptr<Request> makeRequest(DispatchWork& work) {
        auto command = parseRequestBody(work.body);
        std::string().swap(work.body);
        const std::string clientIp = judgeClientAddress(work.peer, work.realIp, work.forwardSecret);
        auto request = std::make_shared<Request>(std::move(command), clientIp);
        request->setAnswerBudget(server_.answers, server_.options.fileClientStallLimit);
        request->allowStreamedAnswer();
        return request;
    }

    // On a worker thread: everything that may block or take long.
    void handle(DispatchWork& work) {
        auto outcome = std::make_shared<Outcome>();
        try {
            auto& request = work.request;
            server_.dispatcher.interpret_Request(*request);
            while (auto header = request->getHeader()) {
                logger().info("adding header", "('" + header->first + "', '" + header->second + "')");
                outcome->headers.push_back(std::move(*header));
            }
            if (request->isFile()) {
                if (!work.place) work.place = server_.fileAnswerPlace(request->clientIp().value_or(""), closer());
                // A file answer that finds no place is dropped here: its producer stops.
                if (!work.place) return busy(*request);
                outcome->place = std::move(*work.place);
                outcome->fileRequest = std::move(request);
            } else {
                makeJsonAnswer(*outcome, *request, work);
            }
        } catch (const std::exception& e) {
            return failed(e.what());
        } catch (...) {
            return failed("unknown error");
        }
        work.request.reset();
        net::post(stream_.get_executor(), [self = this->shared_from_this(), outcome] { self->answer(*outcome); });
    }

    // The answer of a JSON request, made whole here so the io thread only writes it.
    static void makeJsonAnswer(Outcome& outcome, Request& request, const DispatchWork& work) {
        StringResponse response(http::status::ok, work.version);
        setServerFields(response);
        for (auto& [name, value] : outcome.headers) response.insert(name, value);
        response.keep_alive(work.keep);
        response.body() = request.get_response_to_send();
        response.prepare_payload();
        std::ostringstream text;
        text << response;
        outcome.text = std::make_shared<const std::string>(std::move(text).str());
        outcome.keep = work.keep;
    }

    // A request refused for the tree it would become is told so in its envelope, as a request
    // the dispatcher refuses is; it runs nothing.
    void refuseTooLarge(DispatchWork& work, const Request::Json& name) {
        const std::string clientIp = judgeClientAddress(work.peer, work.realIp, work.forwardSecret);
        logger().warning("API request from", clientIp, "refused: it would take too much memory once read");
        auto outcome = std::make_shared<Outcome>();
        try {
            Request refusal(Request::Json{{"Request", name}}, clientIp);
            refusal.addError(kRequestTooLargeText);
            while (auto header = refusal.getHeader()) outcome->headers.push_back(std::move(*header));
            makeJsonAnswer(*outcome, refusal, work);
        } catch (const std::exception& e) {
            return failed(e.what());
        }
        net::post(stream_.get_executor(), [self = this->shared_from_this(), outcome] { self->answer(*outcome); });
    }

    // The server sends as many file answers as it may.
    void busy(const Request& request) {
        auto outcome = std::make_shared<Outcome>();
        outcome->status = http::status::service_unavailable;
        const auto& name = request.command().at("Request");
        outcome->busyRequest = name.is_string() ? name.get<std::string>() : std::string();
        net::post(stream_.get_executor(), [self = this->shared_from_this(), outcome] { self->answer(*outcome); });
    }

    // The server's own handling failed: 500, with no headers of its own and no body.
    void failed(const std::string& what) {
        logger().error("Error handling request:", what);
        auto outcome = std::make_shared<Outcome>();
        outcome->status = http::status::internal_server_error;
        net::post(stream_.get_executor(), [self = this->shared_from_this(), outcome] { self->answer(*outcome); });
    }

    void answer(Outcome& outcome) {
        // Answered already: the stop came first.
        if (!handling_) return;
        handling_ = false;
        // While the server stops, the answer ends the connection, and the stop waits for it.
        const bool stopping = server_.stopping;
        if (!stopping) server_.endHandling(id_);
        if (outcome.busyRequest) return writeMessage(busyResponse(*outcome.busyRequest, version_));
        if (outcome.status != http::status::ok) return sendStatus(outcome.status);
        if (outcome.fileRequest) return startFile(outcome);
        this->writeText(std::move(outcome.text), outcome.keep && !stopping, server_.options.writeTimeout);
    }

    // Tells the connection, from any thread, that the server stops.
    std::function<void()> stopNotice() { return fromAnyThread(&HttpSession::answerStopping); }

    // `member` run on the connection's own thread, called from any thread; nothing once it is gone.
    std::function<void()> fromAnyThread(void (HttpSession::*member)()) {
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        auto executor = stream_.get_executor();
        return [weak, executor, member] {
            net::post(executor, [weak, member] {
                if (auto self = weak.lock()) ((*self).*member)();
            });
        };
    }

    // The request being handled is not waited for: a meter may keep it for seconds.
    void answerStopping() {
        if (closed_ || !handling_) return;
        handling_ = false;
        sendStopping();
    }

    // 503 with the envelope's "Status" and the reason in words; the connection ends with it.
    void sendStopping() {
        static const std::string kBody =
            Request::Json{{"Status", "error"}, {"StatusMessage", "OrvaLINK is stopping; the request was not finished"}}
                .dump();
        auto response = std::make_shared<StringResponse>(http::status::service_unavailable, version_);
        setServerFields(*response);
        response->set(http::field::content_type, "application/json");
        response->set("Access-Control-Allow-Origin", "*");
        response->keep_alive(false);
        response->body() = kBody;
        response->prepare_payload();
        writeMessage(response);
    }

    // A status with no headers of its own and no body.
    void sendStatus(http::status status) {
        auto response = std::make_shared<StringResponse>(status, version_);
        setServerFields(*response);
        response->keep_alive(false);
        response->prepare_payload();
        writeMessage(response);
    }

    // Whether the connection stays open after answering the request just read: the client
    // asked for it (HTTP/1.1 unless "Connection: close", HTTP/1.0 only with "keep-alive") and
    // has requests left.
    bool keepsConnection() const {
        return !server_.stopping && parser_ && parser_->get().keep_alive() &&
               served_ + 1 < server_.options.maxRequestsPerConnection;
    }

    // Every answer but a file goes out as one string response, so one write serves them all.
    void writeMessage(const std::shared_ptr<StringResponse>& message) {
        Base::writeMessage(message, server_.options.writeTimeout);
    }

    std::chrono::milliseconds idleTimeout() const { return server_.options.idleTimeout; }

    void startNextRequest() {
        requestStart_ = std::chrono::steady_clock::now();
        enter(Phase::head);
        lowest().expires_at(deadlineAfterStart(server_.options.headTimeout));
        readHeader();
    }

    // ---- file answers ----

    void startFile(Outcome& outcome);

    void pump();

    // While a chunk is being written: its client's time counts while other answers wait for
    // room that its answer holds.
    void watchHold();

    void finishFile();

    // ---- closing ----

    void close() {
        closed_ = true;
        gone_ = true;
        server_.endHandling(id_);
        this->cancelBodyRoom();
        // A producer still feeding the answer stops: nobody will read its chunks.
        if (file_) file_->abandon();
        filePlace_ = FileAnswerPlaces::Place();
        pollTimer_.cancel();
        deadline_.cancel();
        this->closeStream();
    }

    ClientCommunication::Impl& server_;
    std::string peer_;
    const ConnectionTable::Id id_;
    // Accepted, or the first byte of a later request came: the request's time limits run from it.
    std::chrono::steady_clock::time_point requestStart_;
    std::atomic<bool> gone_{false};  // closed_, as the worker threads see it
    bool handling_ = false;          // a request of this connection is on a worker
    std::shared_ptr<Request> fileRequest_;
    std::shared_ptr<FileAnswer> file_;
    FileAnswerPlaces::Place filePlace_;
    std::optional<http::response<http::empty_body>> fileHeader_;
    // The head goes out with the first chunk (or the end): until then the answer may still be
    // refused as busy.
    bool headSent_ = false;
    bool writingChunk_ = false;
    std::chrono::milliseconds heldWhileAwaited_{0};
    std::optional<std::uint64_t> expected_;
    std::size_t sent_ = 0;
    std::uint64_t bytesSent_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
    net::steady_timer pollTimer_;
    // The first byte's and the wait for body room's time limits; then the watch of a file
    // answer's writes.
    net::steady_timer deadline_;
    bool waiting_ = false;
};

// The members that run Beast's composed operations (the TLS handshake, file answers), where
// nearly all of the compile time goes. With the base's reads and writes they are built per
// stream in units of their own (http_session_{plain,tls}*.cpp), so no unit builds them all.
template <class Stream>
void HttpSession<Stream>::firstByte(beast::error_code ec) {
    deadline_.cancel();
    if (ec || closed_) return close();
    enter(Phase::head);
    // The head (after the TLS handshake) has a few seconds, apart from the body's time.
    lowest().expires_at(deadlineAfterStart(server_.options.headTimeout));
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        readHeader();
    } else {
        stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code e) {
            // A failed handshake closes the connection silently.
            if (e) return self->close();
            self->readHeader();
        });
    }
}

template <class Stream>
void HttpSession<Stream>::startFile(Outcome& outcome) {
    fileRequest_ = outcome.fileRequest;
    filePlace_ = std::move(outcome.place);
    file_ = fileRequest_->fileBytes();
    fileHeader_.emplace(http::status::ok, version_);
    setServerFields(*fileHeader_);
    for (auto& [name, value] : outcome.headers) fileHeader_->insert(name, value);
    // A file answer ends its connection; the client is told so.
    fileHeader_->keep_alive(false);
    std::weak_ptr<HttpSession> weak = this->shared_from_this();
    auto* server = &server_;
    file_->setNotifier([weak, server] {
        std::lock_guard lock(server->wakeMutex);
        if (!server->wakeOpen) return;
        if (auto self = weak.lock()) {
            net::post(self->stream_.get_executor(), [self] { self->wake(); });
        }
    });
    lastProgress_ = std::chrono::steady_clock::now();
    pump();
}

template <class Stream>
void HttpSession<Stream>::pump() {
    // A write that completed just as the connection was closed from elsewhere (its place given to
    // another) must not start the answer's loop again.
    if (closed_) return;
    if (server_.stopping) return close();
    // The flag is read before the chunks are drained, so no chunk appended before it is lost.
    const bool ready = file_->isReady();
    const bool pending = sent_ < file_->size();
    if ((pending || ready) && !headSent_) {
        headSent_ = true;
        expected_ = file_->expectedSize();
        if (expected_) {
            fileHeader_->content_length(*expected_);
        } else if (version_ >= 11) {
            // The terminating chunk tells the client the file is whole; a failed transfer lacks it.
            fileHeader_->chunked(true);
        }
        return this->writeHead(*fileHeader_, &HttpSession::pump, server_.options.writeTimeout);
    }
    if (pending) {
        logger().info("adding response bytes");
        // The chunk keeps its room in the answer budget until it is written.
        auto chunk = file_->take(sent_);
        ++sent_;
        bytesSent_ += chunk->bytes.size();
        lastProgress_ = std::chrono::steady_clock::now();
        if (expected_ && bytesSent_ > *expected_) {
            logger().error("File answer longer than announced; ending it");
            return close();
        }
        if (fileHeader_->chunked() && chunk->bytes.empty()) return pump();
        lowest().expires_after(server_.options.writeTimeout);
        writingChunk_ = true;
        // A write that waits long on its client makes the answer one that may give its place up.
        filePlace_.unreadSince(lastProgress_);
        watchHold();
        auto done = [self = this->shared_from_this(), chunk](beast::error_code ec, std::size_t) {
            self->writingChunk_ = false;
            self->filePlace_.unreadSince(std::nullopt);
            self->heldWhileAwaited_ = std::chrono::milliseconds(0);
            self->deadline_.cancel();
            if (ec) {
                logger().error("Error handling request:", "writing a file answer:", ec.message());
                return self->close();
            }
            self->pump();
        };
        if (fileHeader_->chunked()) {
            net::async_write(stream_, http::make_chunk(net::buffer(chunk->bytes)), std::move(done));
        } else {
            net::async_write(stream_, net::buffer(chunk->bytes), std::move(done));
        }
        return;
    }
    if (ready) {
        logger().info("breaking loop download");
        return finishFile();
    }
    const auto now = std::chrono::steady_clock::now();
    auto poll = server_.options.filePollInterval;
    if (!headSent_) {
        if (const auto since = file_->waitingForRoomSince()) {
            // Room is held by answers that are being read, or by clients that do not read and
            // are cut off meanwhile: this one gives up its place rather than hold it waiting.
            if (now - *since >= server_.options.fileRoomGrace) {
                logger().warning("API file answer refused: no room in the answer budget for",
                                 server_.options.fileRoomGrace.count() / 1000, "s");
                file_->abandon();
                const auto& name = fileRequest_->command().at("Request");
                return writeMessage(busyResponse(name.is_string() ? name.get<std::string>() : "", version_));
            }
            poll = std::min(poll, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      *since + server_.options.fileRoomGrace - now) +
                                      std::chrono::milliseconds(1));
        }
    }
    // A producer that marks progress without bytes (deflating an archive entry, a recording that
    // grows slowly) keeps the answer open.
    if (now - std::max(lastProgress_, file_->lastProgress()) > server_.options.fileStallLimit) {
        logger().error("File answer stalled; ending it unfinished");
        return close();
    }
    lowest().expires_never();
    waiting_ = true;
    pollTimer_.expires_after(poll);
    pollTimer_.async_wait([self = this->shared_from_this()](beast::error_code) {
        self->waiting_ = false;
        self->pump();
    });
}

template <class Stream>
void HttpSession<Stream>::watchHold() {
    const auto tick = std::min(server_.options.fileHoldLimit, std::chrono::milliseconds(1000));
    deadline_.expires_after(tick);
    deadline_.async_wait([self = this->shared_from_this(), tick](beast::error_code ec) {
        if (ec || !self->writingChunk_ || self->closed_) return;
        if (self->file_->holdsAwaitedRoom()) {
            self->heldWhileAwaited_ += tick;
            if (self->heldWhileAwaited_ >= self->server_.options.fileHoldLimit) {
                logger().warning("API client", self->peer_, "does not read its file answer while others wait for room;",
                                 "ending it");
                return self->close();
            }
        }
        self->watchHold();
    });
}

template <class Stream>
void HttpSession<Stream>::finishFile() {
    const bool whole = !file_->failed() && (!expected_ || bytesSent_ == *expected_);
    if (!whole) {
        // Closing short of the length (or without the last chunk) tells the client the file
        // is incomplete.
        logger().error("File transfer failed; the answer ends unfinished");
        return close();
    }
    if (fileHeader_->chunked()) {
        lowest().expires_after(server_.options.writeTimeout);
        net::async_write(stream_, http::make_chunk_last(),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->shutdown();
                         });
        return;
    }
    shutdown();
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainHttpSession = HttpSession<PlainStream>;
using TlsHttpSession = HttpSession<TlsStream>;
using EmptyResponse = http::response<http::empty_body>;

}  // namespace api_http

// Each group of the session's Beast operations is built per stream in the unit named beside it
// and declared extern for every other unit, from the one list, so the two cannot part. `Prefix`
// is `extern` or nothing.
// Reads: streams/http_session_<stream>.cpp.
#define ORVA_API_SESSION_READS(Prefix, Session, Stream)                                             \
    Prefix template void api_http::Session::firstByte(beast::error_code);                           \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::readHeader(std::size_t); \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::continueThenReadBody(    \
        void (SessionBase<api_http::Session, api_http::Stream>::*)());                              \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::readBody();              \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::readBodyStep();          \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::awaitNextRequest();
// Answers and the heads of file answers: streams/http_session_<stream>_answer.cpp.
#define ORVA_API_SESSION_ANSWERS(Prefix, Session, Stream)                                          \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::writeMessage(           \
        const std::shared_ptr<api_http::StringResponse>&, std::chrono::milliseconds);              \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::writeText(              \
        std::shared_ptr<const std::string>, bool, std::chrono::milliseconds);                      \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::writeHead(              \
        const api_http::EmptyResponse&, void (api_http::Session::*)(), std::chrono::milliseconds); \
    Prefix template void SessionBase<api_http::Session, api_http::Stream>::shutdown();
// File answers: streams/http_session_<stream>_file.cpp.
#define ORVA_API_SESSION_FILES(Prefix, Session)                            \
    Prefix template void api_http::Session::startFile(api_http::Outcome&); \
    Prefix template void api_http::Session::pump();                        \
    Prefix template void api_http::Session::watchHold();                   \
    Prefix template void api_http::Session::finishFile();

ORVA_API_SESSION_READS(extern, PlainHttpSession, PlainStream)
ORVA_API_SESSION_READS(extern, TlsHttpSession, TlsStream)
ORVA_API_SESSION_ANSWERS(extern, PlainHttpSession, PlainStream)
ORVA_API_SESSION_ANSWERS(extern, TlsHttpSession, TlsStream)
ORVA_API_SESSION_FILES(extern, PlainHttpSession)
ORVA_API_SESSION_FILES(extern, TlsHttpSession)

template <class Session>
void ClientCommunication::Impl::admit(const std::shared_ptr<Session>& session) {
    admitOrPark(*parking, table, session, session->peer(), ConnectionTable::Phase::idle,
                [peer = session->peer(), most = options.maxConnectionsPerAddress] {
                    logger().warning("API connections from", peer, "refused: it holds", most, "already");
                });
}

}  // namespace orva
