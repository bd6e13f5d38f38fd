#pragma once
// What the cloud link's tests over real loopback TLS share: a test authority written as the
// link's "stationsCA.crt", server certificates, an unrelated authority, fast settings, and a
// back-off that records its waits instead of sleeping them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/cloud_link_settings.hpp"
#include "sim/log_capture.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"

namespace orva::test {

using namespace std::chrono_literals;

struct CloudFiles {
    CloudFiles() {
        authority.writeCertificate(caFile);
        other.writeCertificate(otherCaFile);
        authority.issue("localhost", "DNS:localhost,IP:127.0.0.1", cert, key);
        authority.issue("elsewhere.example", "DNS:elsewhere.example", wrongNameCert, wrongNameKey);
    }
    TempDir dir{"orva-cloud"};
    TestCa authority{"OrvaLINK test CA"};
    TestCa other{"Other CA"};
    std::filesystem::path caFile = dir / "stationsCA.crt";
    std::filesystem::path otherCaFile = dir / "other.crt";
    std::filesystem::path cert = dir / "server.crt";
    std::filesystem::path key = dir / "server.key";
    std::filesystem::path wrongNameCert = dir / "wrong.crt";
    std::filesystem::path wrongNameKey = dir / "wrong.key";
};

inline CloudLinkSettings fastSettings(int port, const std::filesystem::path& caFile) {
    CloudLinkSettings s;
    s.host = "localhost";
    s.host2 = "127.0.0.1";
    s.port = port;
    s.caFile = caFile;
    s.connectTimeout = 2s;
    s.ioTimeout = 5s;
    s.meterTimeout = 1s;
    return s;
}

// Stands in for the back-off: records each wait, then sleeps `real` (if any). It must outlive
// the link whose thread calls it.
class RecordedWaits {
public:
    explicit RecordedWaits(std::chrono::milliseconds real = 0ms) : real_(real) {}
    void setRealSleep(std::chrono::milliseconds real) { real_ = real; }
    std::function<void(std::chrono::milliseconds)> sleeper() {
        return [this](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(mutex_);
                waits_.push_back(d);
            }
            cv_.notify_all();
            if (real_.load().count() > 0) std::this_thread::sleep_for(real_.load());
        };
    }
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return waits_.size() >= n; });
    }
    std::vector<std::chrono::milliseconds> all() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::atomic<std::chrono::milliseconds> real_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::chrono::milliseconds> waits_;
};

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline bool logShows(const sim::LogCapture& log, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return log.contains(text); }, timeout);
}

}  // namespace orva::test
