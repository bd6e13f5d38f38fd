#pragma once
// Relays one request of the cloud service to the meter: each command goes to the meter in a
// transaction of its connection, a few replies are replaced by the gateway's own answers
// (identity, challenge, default GPS answer), the first answer of a prefixed request is framed
// with the request's tag, and every answer is sent as soon as it is ready.

#include <chrono>
#include <memory>
#include <string>

#include "core/operating_system.hpp"
#include "link/bytes.hpp"
#include "remote/orvanet_request_reader.hpp"

namespace orva {

class CloudStream;
class connectionHelper;

// What the gateway tells the service about itself.
struct OrvaNetIdentity {
    std::string gatewaySerial;  // the KD72 gateway's serial, "" elsewhere
    OperatingSystem os;
    std::string version;        // the program's version text
    std::string challengeSalt;  // shared with the service

    static OrvaNetIdentity fromBuild();
};

class OrvaNetHandler {
public:
    static constexpr std::chrono::milliseconds kMeterTimeout{15000};
    static constexpr const char* kDefaultGpsAnswer = "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;";

    OrvaNetHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype,
                   OrvaNetIdentity identity = OrvaNetIdentity::fromBuild(),
                   std::chrono::milliseconds meterTimeout = kMeterTimeout);

    // All answers of the request joined; each also sent on `sock` when given. Empty after a
    // failed send, which relays nothing more of the request. Errors of the meter are thrown.
    Bytes handleRequest(const OrvaNetRequest& request, CloudStream* sock = nullptr);
    // The meter's reply to one command, or the gateway's own answer.
    Bytes checkResp(const std::string& request, const Bytes& realResp) const;
    // The first answer of a request with the prefix `pre` (without its ";").
    static Bytes checkStarting(const std::string& pre, const Bytes& resp);

    const std::string& devserial() const { return devserial_; }

private:
    Bytes relay(const OrvaNetCommand& command, bool& hasAnswer);
    std::string identityAnswer(const std::string& keyword) const;
    std::string challengeAnswer(const std::string& challenge) const;

    std::shared_ptr<connectionHelper> helper_;
    std::string devserial_;
    std::string devtype_;
    OrvaNetIdentity identity_;
    std::chrono::milliseconds meterTimeout_;
};

}  // namespace orva
