/*
 * Runs a file request against simulated meters inside the test process and gathers what a client
 * would have received. A test fills a simulated meter or the in-memory store through FileRig,
 * builds an action on them and hands it to runFile. That executes the action and turns either the
 * JSON envelope or the chunked file answer into one FileReply. The expected content can be worked
 * out again from the same size, fill and seed, so a received body can be compared with it byte for
 * byte.
 */
#pragma once
// The meter file requests over simulated meters: a fleet, the real transfer engine without its
// pauses, a download store held in memory, and one request run to its end with its file answer
// drained as a server drains it.

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/request.hpp"
#include "autodownload/downloader.hpp"
#include "files/meter_file_store.hpp"
#include "link/exceptions.hpp"
#include "sim/sim_meter_files.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva::test {

// Entries are keyed by serial and path together, so the same path on two meters gives two separate
// files. Each method takes the mutex, which lets a transfer thread and the test call the store at
// the same time.
class MemoryStore : public MeterFileStore {
public:
    void put(const std::string& serial, const std::string& path, std::string content) {
        std::lock_guard lock(mutex_);
        // A second put for the same key replaces the content.
        files_[{serial, path}] = std::move(content);
    }
    bool isFileDownloaded(const std::string& serial, const std::string& path) override {
        std::lock_guard lock(mutex_);
        return files_.count({serial, path}) > 0;
    }
    StoredFile openDownloadedFile(const std::string& serial, const std::string& path) override {
        std::lock_guard lock(mutex_);
        const auto it = files_.find({serial, path});
        if (it == files_.end()) throw std::runtime_error("gettingNonExistingFile");
        // The stream gets its own copy of the text, so a later put does not disturb a reader that
        // is still open. Size and text are read under one lock and therefore agree.
        return StoredFile{std::make_unique<std::istringstream>(it->second), it->second.size()};
    }
    void fileDeletedFromDevice(const std::string& serial, const std::string& path) override {
        std::lock_guard lock(mutex_);
        // Recorded before the possible throw, so a test that sets failNotices can still see that
        // the notice arrived.
        deleted.emplace_back(serial, path);
        if (failNotices) throw std::runtime_error("the download database is locked");
    }

    std::vector<std::pair<std::string, std::string>> deleted;
    bool failNotices = false;

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> files_;
};

struct FileReply {
    json envelope;  // when the answer is not a file
    bool isFile = false;
    std::string body;
    // This and `failed` are filled in only when draining runs to its end or its time limit. They
    // stay false for an envelope and for a client that leaves early.
    bool ready = false;
    bool failed = false;
    std::optional<std::uint64_t> expectedSize;
    std::vector<Request::Header> headers;

    // Compares names exactly, including case, and returns the first match. A missing header and
    // one with an empty value both give an empty string.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return {};
    }
};

// Runs one request as the dispatcher does and drains its file answer; `whileDraining` is called
// after every chunk taken (true: stop taking and leave, as a client that goes away).
inline FileReply runFile(Action& action, json params, std::function<bool(const FileReply&)> leaveAfter = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto request = std::make_shared<Request>(json{{"Request", action.name()}, {"Params", std::move(params)}},
                                             std::string("127.0.0.1"));
    try {
        action.execute(*request, {});
    } catch (const requestException& e) {
        // The text of a requestException reaches the client as it is; other standard exceptions
        // are replaced by the fixed sentence below, which the tests compare literally.
        request->addError(e.what());
    } catch (const std::exception&) {
        request->addError("An unhandled error occurred during execution. Please try again!");
    }
    FileReply reply;
    while (auto h = request->getHeader()) reply.headers.push_back(*h);
    if (!request->isFile()) {
        request->process_response();
        reply.envelope = request->get_response();
        return reply;
    }
    reply.isFile = true;
    const auto answer = request->takeFileAnswer();
    reply.expectedSize = answer->expectedSize();
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t taken = 0;
    for (;;) {
        // Read before the chunks are drained, not after. A chunk added between the last size check
        // and a later look at the flag would otherwise be lost; this way a ready answer gets one
        // more full pass.
        const bool ready = answer->isReady();
        while (taken < answer->size()) {
            reply.body += answer->chunk(taken);
            // The chunk is copied first, then the counter steps and everything below it is
            // released: after chunk 0 the call is releaseBefore(1).
            answer->releaseBefore(++taken);
            if (leaveAfter && leaveAfter(reply)) {
                answer->abandon();
                return reply;
            }
        }
        // The limit keeps a transfer that never finishes from hanging the test. It is checked only
        // after the chunks at hand have been taken.
        if (ready || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reply.ready = answer->isReady();
    reply.failed = answer->failed();
    return reply;
}

// The fleet and the engine the file requests share.
struct FileRig {
    FileRig() {
        Downloader::Seams seams;
        // The pause returns at once, so the engine's waits cost the tests no time.
        seams.sleep = [](std::chrono::milliseconds, std::stop_token) {};
        engine = std::make_shared<Downloader>(seams);
    }
    std::shared_ptr<sim::SimMeter> meter(const std::string& serial) { return fleet.add(sim::SimModel::kx17(serial)); }
    static void file(sim::SimMeter& meter, const std::string& path, std::uint64_t size,
                     sim::SimFill fill = sim::SimFill::mod251, std::uint64_t seed = 1) {
        meter.withFileSystem([&](sim::SimFileSystem& fs) {
            sim::addSimFile(fs, path, std::make_shared<sim::PatternContent>(size, fill, seed));
        });
    }
    static std::string bytes(std::uint64_t size, std::uint64_t from = 0, sim::SimFill fill = sim::SimFill::mod251,
                             std::uint64_t seed = 1) {
        // `size` is the length of the whole file, not the count wanted: size 100 from 40 gives 60
        // bytes. The min keeps the unsigned subtraction from wrapping, so a start of 150 gives an
        // empty string.
        const Bytes b = sim::simBytes(fill, seed, from, static_cast<std::size_t>(size - std::min(size, from)));
        return std::string(b.begin(), b.end());
    }

    SimFleet fleet;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<Downloader> engine;
    ReadTimes readTimes;
};

}  // namespace orva::test
