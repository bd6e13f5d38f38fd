#pragma once
// The discovery broadcast: every cycle, one UDP datagram per local IPv4 address to its broadcast
// address, holding one JSON announcement of where the API, the WebSocket server and the web UI
// are reached. Nothing is received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "web/datagram_sender.hpp"
#include "web/network_interfaces.hpp"
#include "web/node_id.hpp"

namespace orva {

struct BroadcasterSettings {
    int port = 5000;            // the JSON API's port
    int broadcastPort = 37020;  // destination port of every datagram
    std::chrono::milliseconds interval{5000};
    std::optional<std::string> flaskAddress;
    std::optional<std::string> serial;  // none or empty: the machine serial
    std::optional<int> websocketPort;
    std::optional<std::string> version;
    // The API's scheme, "http" or "https", for the announced "url".
    std::string apiScheme = "http";
    // The longest wait of stop() for the thread, which may be held in a send.
    std::chrono::milliseconds stopWait{2000};
};

struct BroadcasterSeams {
    std::shared_ptr<LocalAddressSource> addresses;  // none: the system's
    std::shared_ptr<NodeIdProvider> nodeId;         // none: /sys/class/net
    std::shared_ptr<DatagramSender> sender;         // none: a UDP socket
    std::function<std::int64_t()> unixSeconds;      // none: the system clock
    std::string platformName;                       // empty: the running system's
};

// The operating system's name as the platform reports it, "Darwin" as "macOS".
std::string platformInfo(const std::string& systemName);

// The web UI's port from its address: the text after the last ":" as a decimal integer.
std::optional<int> webUiPort(const std::optional<std::string>& flaskAddress);

class AddressBroadcaster {
public:
    explicit AddressBroadcaster(BroadcasterSettings settings, BroadcasterSeams seams = {});
    ~AddressBroadcaster();
    AddressBroadcaster(const AddressBroadcaster&) = delete;
    AddressBroadcaster& operator=(const AddressBroadcaster&) = delete;

    // Starts the broadcasting thread; a warning and nothing else while it runs.
    void start();
    // Ends the broadcasting, waking the pause; returns once the thread has ended, or after
    // `stopWait` when it is held in a send (it then ends by itself, touching nothing of this
    // object).
    void stop();
    bool is_running() const;

    const std::string& serial() const;
    const std::string& platform() const;

    // One datagram's announcement (the twelve members in their order).
    Json announcement(const InterfaceRecord& record, const Json& addresses, const std::optional<int>& flaskPort) const;

private:
    struct Announcer;
    struct Run;
    static void loop(const Announcer& announcer, Run& run);

    // Shared with the thread, which may outlive this object by a send.
    std::shared_ptr<const Announcer> announcer_;
    std::shared_ptr<Run> run_;
    std::mutex lifecycle_;  // start and stop, one at a time
    std::thread thread_;
};

}  // namespace orva
