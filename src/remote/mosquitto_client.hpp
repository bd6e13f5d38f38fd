#pragma once
// One libmosquitto client, owned: MQTT 3.1.1, an empty client identifier with a clean session (the
// broker assigns one and keeps nothing between connections), no will. The caller runs its network
// loop on one thread; publish and disconnect may be called from any other.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;

namespace orva {

struct MosquittoTls {
    // The authorities the broker's certificate must chain to: a file, else a folder of them.
    std::optional<std::filesystem::path> caFile;
    std::filesystem::path caFolder = "/etc/ssl/certs";
    // The client certificate; its key from keyFile, else from the certificate file itself.
    std::optional<std::filesystem::path> certFile;
    std::optional<std::filesystem::path> keyFile;
};

class MosquittoClient {
public:
    // Called on the loop thread, inside loop().
    struct Callbacks {
        std::function<void(int reasonCode)> onConnect;  // the CONNACK's return code, 0: accepted
        std::function<void(int error)> onDisconnect;    // 0: asked for by disconnect()
        std::function<void(int mid)> onPublish;         // a QoS 0 message has left the client
    };

    explicit MosquittoClient(Callbacks callbacks);
    ~MosquittoClient();
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // Sent in every CONNECT, also when empty. Throws std::invalid_argument (for example a user
    // name that is not UTF-8).
    void setCredentials(const std::string& username, const std::string& password);
    // The broker's certificate is required and its host name checked; TLS 1.2 at least.
    // Throws std::invalid_argument when the library refuses the files.
    void setTls(const MosquittoTls& tls);

    // Starts a connection without waiting for it; closes an earlier one. A library error code.
    int connectAsync(const std::string& host, int port, int keepAliveSeconds);
    // One round of network work, waiting at most `timeout` for the socket. A library error code:
    // anything but success means the connection is gone.
    int loop(std::chrono::milliseconds timeout);
    // Queues one message, QoS 0, retain flag clear. A library error code.
    int publish(const std::string& topic, std::string_view payload, int* mid = nullptr);
    // Queues DISCONNECT; the loop sends it and closes the socket.
    int disconnect();

    // "Not authorized" and the other CONNACK return codes of MQTT 3.1.1.
    static std::string connackName(int reasonCode);
    // The library's text of an error code; for a failed system call the system's text of
    // `systemError`.
    static std::string errorText(int error, int systemError = 0);
    // errno as the last connectAsync() or loop() left it (loop thread only).
    int lastSystemError() const { return lastSystemError_; }
    // While on, the library's last error record (a TLS failure's reason, for example) is kept.
    // Off once connected: formatting every record would cost each message time.
    void keepErrorRecords(bool on);
    std::string lastErrorRecord() const;

private:
    static void connected(mosquitto*, void* self, int rc);
    static void disconnected(mosquitto*, void* self, int rc);
    static void published(mosquitto*, void* self, int mid);
    static void logged(mosquitto*, void* self, int level, const char* text);

    Callbacks callbacks_;
    mosquitto* handle_ = nullptr;
    int lastSystemError_ = 0;
    mutable std::mutex recordMutex_;
    std::string lastErrorRecord_;
};

}  // namespace orva
