#include "remote/mqtt_broker_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace orva {
namespace {

// MQTT carries a password of at most this many bytes.
constexpr std::size_t kLongestPassword = 65535;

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
    const StoredMqtt stored = StoredMqtt::read(mqtt);
    MqttBrokerSettings settings;
    settings.host = stored.host;
    settings.port = stored.port();
    settings.username = stored.username;
    settings.ssl = stored.ssl;
    settings.password = readPassword(files.password);
    settings.tls.caFile = present(files.caCert);
    settings.tls.certFile = present(files.certFile);
    if (settings.tls.certFile) settings.tls.keyFile = present(files.keyFile);
    return settings;
}

}  // namespace orva
