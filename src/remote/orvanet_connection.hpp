#pragma once
// The cloud link of one meter: a transport to the service's host for the meter's model, whose
// data loop receives the service's requests and has them relayed to the meter. Made when the
// meter's poll loop first starts, closed when the meter goes; a closed link never reopens.

#include <chrono>
#include <memory>
#include <string>

#include "device/device_environment.hpp"
#include "remote/cloud_connection_manager.hpp"
#include "remote/cloud_link_settings.hpp"
#include "remote/orvanet_handler.hpp"

namespace orva {

class OrvaNetConnection final : public CloudLink {
public:
    // Starts connecting at once, on the transport's own thread.
    OrvaNetConnection(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype,
                      CloudLinkSettings settings = {}, OrvaNetIdentity identity = OrvaNetIdentity::fromBuild());
    // Closes the link and waits for its thread, at most settings.closeWait; a thread still busy
    // with the meter then ends on its own (it shares all it touches).
    ~OrvaNetConnection() override;
    OrvaNetConnection(const OrvaNetConnection&) = delete;
    OrvaNetConnection& operator=(const OrvaNetConnection&) = delete;

    void close() override;
    bool isConnected() const override;

    const ConnectionManager& conn_manager() const { return *conn_manager_; }
    // Waits up to `limit` for the link's thread to end.
    bool waitClosed(std::chrono::milliseconds limit) const { return conn_manager_->waitStopped(limit); }

    // The data loop of one connection.
    class DataLoop;

private:
    std::shared_ptr<DataLoop> loop_;
    std::shared_ptr<ConnectionManager> conn_manager_;
    std::chrono::milliseconds closeWait_;
};

// Builds the cloud links of the device environment with these settings.
CloudLinkFactory orvanetLinkFactory(CloudLinkSettings settings);

}  // namespace orva
