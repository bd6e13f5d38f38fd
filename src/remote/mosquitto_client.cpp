/*
 * Wraps one libmosquitto handle and turns the library's C callbacks into calls on the object that
 * owns it. The handle keeps `this` as its user pointer, so the object must stay at one address for
 * as long as the handle lives. Credentials and TLS have to be set before connectAsync; after that,
 * repeated calls of loop do the network work and report its events. The constructor,
 * setCredentials and setTls throw on failure, while the connection calls return the library's
 * codes.
 */
#include "remote/mosquitto_client.hpp"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace orva {
namespace {

constexpr int kVerifyPeer = 1;  // SSL_VERIFY_PEER
// In libmosquitto 2.0 this is the lowest version offered: a TLS 1.3 broker is accepted.
constexpr const char* kLowestTlsVersion = "tlsv1.2";

void initialiseLibraryOnce() {
    // Process-wide and never undone: clients may be made and dropped at any time.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The result points into `storage`, so that string must stay alive and unchanged until the library
// call is over. Null tells the library that the path is not set.
const char* optional(const std::optional<std::filesystem::path>& path, std::string& storage) {
    if (!path) return nullptr;
    storage = path->string();
    return storage.c_str();
}

}  // namespace

MosquittoClient::MosquittoClient(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
    initialiseLibraryOnce();
    // The library takes a null identifier only together with a clean session, the `true` here.
    handle_ = mosquitto_new(nullptr, true, this);
    if (handle_ == nullptr)
        throw std::runtime_error("cannot create an MQTT client: " + errorText(MOSQ_ERR_ERRNO, errno));
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Publishing and disconnecting come from other threads than the one running the loop.
    mosquitto_threaded_set(handle_, true);
    mosquitto_connect_callback_set(handle_, &MosquittoClient::connected);
    mosquitto_disconnect_callback_set(handle_, &MosquittoClient::disconnected);
    mosquitto_publish_callback_set(handle_, &MosquittoClient::published);
}

MosquittoClient::~MosquittoClient() { mosquitto_destroy(handle_); }

void MosquittoClient::setCredentials(const std::string& username, const std::string& password) {
    const int rc = mosquitto_username_pw_set(handle_, username.c_str(), password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) throw std::invalid_argument("the MQTT user name is refused: " + errorText(rc));
}

void MosquittoClient::setTls(const MosquittoTls& tls) {
    std::string caFile, certFile, keyFile;
    const std::string caFolder = tls.caFolder.string();
    const char* ca = optional(tls.caFile, caFile);
    const char* cert = optional(tls.certFile, certFile);
    // Without a certificate a key file is ignored. With a certificate but no key file the same
    // path is given for both, so that file must hold the two.
    const char* key = cert == nullptr ? nullptr : tls.keyFile ? optional(tls.keyFile, keyFile) : cert;
    // The folder is passed only when no authority file is set. Each later step runs only after
    // success, so the error thrown belongs to the first call that failed.
    int rc = mosquitto_tls_set(handle_, ca, ca == nullptr ? caFolder.c_str() : nullptr, cert, key, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(handle_, kVerifyPeer, kLowestTlsVersion, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(handle_, false);
    if (rc != MOSQ_ERR_SUCCESS) throw std::invalid_argument("the MQTT TLS settings are refused: " + errorText(rc));
}

void MosquittoClient::keepErrorRecords(bool on) {
    {
        // Drops the record of an earlier attempt, so it cannot be taken for the reason of the next
        // failure. The block ends the lock before the library is called.
        std::lock_guard lock(recordMutex_);
        lastErrorRecord_.clear();
    }
    mosquitto_log_callback_set(handle_, on ? &MosquittoClient::logged : nullptr);
}

std::string MosquittoClient::lastErrorRecord() const {
    std::lock_guard lock(recordMutex_);
    return lastErrorRecord_;
}

int MosquittoClient::connectAsync(const std::string& host, int port, int keepAliveSeconds) {
    // Library calls need not touch errno when they succeed, so a value left from before would look
    // like this call's error. It is saved at once, before another call can change it.
    errno = 0;
    const int rc = mosquitto_connect_async(handle_, host.c_str(), port, keepAliveSeconds);
    lastSystemError_ = errno;
    return rc;
}

int MosquittoClient::loop(std::chrono::milliseconds timeout) {
    errno = 0;
    const int rc = mosquitto_loop(handle_, static_cast<int>(timeout.count()), 1);
    lastSystemError_ = errno;
    return rc;
}

int MosquittoClient::publish(const std::string& topic, std::string_view payload, int* mid) {
    // The library takes the length as an int; 2147483648 bytes would no longer fit. The length is
    // passed along, so the payload needs no terminating zero.
    if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return MOSQ_ERR_PAYLOAD_SIZE;
    return mosquitto_publish(handle_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
}

int MosquittoClient::disconnect() { return mosquitto_disconnect(handle_); }

std::string MosquittoClient::connackName(int reasonCode) {
    switch (reasonCode) {
        case 0:
            return "Success";
        case 1:
            return "Unsupported protocol version";
        case 2:
            return "Client identifier not valid";
        case 3:
            return "Server unavailable";
        case 4:
            return "Bad user name or password";
        case 5:
            return "Not authorized";
        default:
            return "Unknown reason " + std::to_string(reasonCode);
    }
}

std::string MosquittoClient::errorText(int error, int systemError) {
    // MOSQ_ERR_ERRNO only says that a system call failed, so the system's text tells more. With no
    // saved errno the library's general text is used.
    if (error == MOSQ_ERR_ERRNO && systemError != 0) return std::strerror(systemError);
    return mosquitto_strerror(error);
}

// The library needs plain functions, so the object comes back through `self`, the pointer given to
// mosquitto_new. A callback left empty is skipped, since calling it would throw.
void MosquittoClient::connected(mosquitto*, void* self, int rc) {
    auto& client = *static_cast<MosquittoClient*>(self);
    if (client.callbacks_.onConnect) client.callbacks_.onConnect(rc);
}

void MosquittoClient::disconnected(mosquitto*, void* self, int rc) {
    auto& client = *static_cast<MosquittoClient*>(self);
    if (client.callbacks_.onDisconnect) client.callbacks_.onDisconnect(rc);
}

void MosquittoClient::logged(mosquitto*, void* self, int level, const char* text) {
    // Levels are single bits, so the mask picks out errors; other records are dropped before the
    // lock is taken.
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    auto& client = *static_cast<MosquittoClient*>(self);
    std::lock_guard lock(client.recordMutex_);
    // Copies the text, as the library's buffer is not ours to keep. A newer error replaces the
    // older one.
    client.lastErrorRecord_ = text;
}

// `mid` is the number that publish() stored through its own `mid` argument, so a caller can match
// the two.
void MosquittoClient::published(mosquitto*, void* self, int mid) {
    auto& client = *static_cast<MosquittoClient*>(self);
    if (client.callbacks_.onPublish) client.callbacks_.onPublish(mid);
}

}  // namespace orva
