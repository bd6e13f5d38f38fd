#pragma once
// The MQTT broker's credential files: written by the broker settings request, read by the MQTT
// publisher when the service starts.

#include <filesystem>

#include "core/constants.hpp"

namespace orva {

struct MqttCredentialFiles {
    std::filesystem::path password;  // "mqttp": the whole content is the password
    std::filesystem::path caCert;    // "mqttca_cert": the authorities the broker is checked against
    std::filesystem::path certFile;  // "mqttcertfile": the client certificate, maybe with its key
    std::filesystem::path keyFile;   // "mqttkeyfile": the client's private key
};

inline MqttCredentialFiles mqttCredentialFilesIn(const std::filesystem::path& folder) {
    return {folder / "mqttp", folder / "mqttca_cert", folder / "mqttcertfile", folder / "mqttkeyfile"};
}

// The files of the service's data directory.
inline MqttCredentialFiles serviceMqttCredentialFiles() {
    return {mqttpasswordPath(), mqttmqttca_certPath(), mqttmqttcertfilePath(), mqttmqttkeyfilePath()};
}

}  // namespace orva
