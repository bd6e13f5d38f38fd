#include "remote/mqtt_broker_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

namespace orva {
namespace {

// MQTT carries a password of at most this many bytes.
constexpr std::size_t kLongestPassword = 65535;

std::string text(const Json& mqtt, const char* key) {
    auto it = mqtt.find(key);
    if (it == mqtt.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

int port(const Json& mqtt) {
    auto it = mqtt.find("port");
    if (it == mqtt.end() || it->is_null()) return 1883;
    double value = -1;
    if (it->is_number()) value = std::trunc(it->get<double>());
    if (value < 1 || value > 65535)
        throw std::invalid_argument("the MQTT port " + it->dump() + " is not a port number");
    return static_cast<int>(value);
}

// The whole file, or nothing when it cannot be read; a link in its place is not followed.
std::string readPassword(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || content.size() + static_cast<std::size_t>(n) > kLongestPassword) {
            if (n != 0) content.clear();
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::filesystem::path> present(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
    return std::nullopt;
}

}  // namespace

MqttBrokerSettings readMqttBrokerSettings(const Json& mqtt, const MqttCredentialFiles& files) {
    const Json section = mqtt.is_object() ? mqtt : Json::object();
    MqttBrokerSettings settings;
    settings.host = text(section, "host");
    settings.port = port(section);
    settings.username = text(section, "username");
    auto ssl = section.find("ssl");
    settings.ssl = ssl != section.end() && ssl->is_boolean() && ssl->get<bool>();
    settings.password = readPassword(files.password);
    settings.tls.caFile = present(files.caCert);
    settings.tls.certFile = present(files.certFile);
    if (settings.tls.certFile) settings.tls.keyFile = present(files.keyFile);
    return settings;
}

}  // namespace orva
