// The turns of one meter's transfers over the real transfer engine and a simulated meter: a
// client's own transfer (HIGH) and a fetch into the store (MEDIUM) pause the automatic one (LOW)
// before its next chunk, and it resumes where it stopped; a change of the filters ends a pass
// between two files.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "autodownload/downloader.hpp"
#include "autodownload/priority_controller.hpp"
#include "sim/log_capture.hpp"
#include "unit/autodownload/afd_rig.hpp"

namespace orva {
namespace {

using namespace afdtest;

constexpr std::int64_t kStep = 10000;

struct Engine {
    Engine() : m("P1", {}) {
        low = m.add("/LOW.KXL", pattern(50000, 1));
        other = m.add("/OTHER.KXL", pattern(30000, 2));
        Downloader::Seams seams;
        seams.dsc = std::make_shared<FixedStep>(kStep);
        seams.gates = [](const std::string&) { return std::make_shared<PriorityController>(); };
        seams.sleep = [](std::chrono::milliseconds, std::stop_token) {};
        engine = std::make_unique<Downloader>(seams);
        FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).parseFolder();
        gate = std::dynamic_pointer_cast<PriorityController>(engine->prioController("P1"));
    }
    // Which file each chunk read was for, in the order the meter saw them.
    std::string order() const {
        std::string out;
        for (const auto& c : m.reads()) {
            if (c.rfind("#D,r,0," + std::to_string(low) + ",", 0) == 0) out += 'L';
            if (c.rfind("#D,r,0," + std::to_string(other) + ",", 0) == 0) out += 'O';
        }
        return out;
    }
    static TransferCallbacks collect(std::string& into, std::function<void()> each = {}) {
        TransferCallbacks c;
        c.keepWhole = false;
        c.onChunk = [&into, each](const Bytes& chunk) {
            into.append(chunk.begin(), chunk.end());
            if (each) each();
            return true;
        };
        return c;
    }

    Meter m;
    std::uint32_t low = 0;
    std::uint32_t other = 0;
    std::unique_ptr<Downloader> engine;
    std::shared_ptr<PriorityController> gate;
};

TEST(TransferPriorities, HighAndMediumPauseALowTransferBeforeItsNextChunk) {
    for (const Priority urgent : {Priority::HIGH, Priority::MEDIUM}) {
        const char* what = urgent == Priority::HIGH ? "HIGH" : "MEDIUM";
        Engine e;
        std::string otherBytes;
        std::atomic<int> lowQueuedMeanwhile{0};
        std::future<void> second;
        int lowReads = 0;
        // The other transfer starts while the LOW one fetches its second chunk, and is let in
        // before that chunk ends.
        e.m.meter->setCommandHook([&](const std::string& c) {
            if (c.rfind("#D,r,0," + std::to_string(e.low) + ",", 0) != 0 || ++lowReads != 2) return;
            second = std::async(std::launch::async, [&] {
                e.engine->downloadByPath(
                    "/OTHER.KXL", "P1", *e.m.helper, 0,
                    Engine::collect(otherBytes,
                                    [&] { lowQueuedMeanwhile = static_cast<int>(e.gate->queued(Priority::LOW)); }),
                    urgent);
            });
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < end &&
                   (urgent == Priority::HIGH ? e.gate->highActive() == 0
                                             : e.gate->currentPriority() != Priority::MEDIUM)) {
                std::this_thread::yield();
            }
        });
        std::string lowBytes;
        e.engine->downloadByPath("/LOW.KXL", "P1", *e.m.helper, 0, Engine::collect(lowBytes), Priority::LOW);
        ASSERT_TRUE(second.valid()) << what;
        second.get();
        // Two LOW chunks, the whole other file, then the rest of LOW from where it stopped.
        EXPECT_EQ(e.order(), "LLOOOLLL") << what;
        EXPECT_EQ(lowQueuedMeanwhile.load(), 1) << what;  // paused at the head of its queue, not signed off
        EXPECT_EQ(lowBytes, expected(50000, 1)) << what;
        EXPECT_EQ(otherBytes, expected(30000, 2)) << what;
        EXPECT_EQ(e.gate->queued(Priority::LOW) + e.gate->queued(Priority::MEDIUM), 0u) << what;
        EXPECT_FALSE(e.gate->currentPriority()) << what;
    }
}

TEST(TransferPriorities, AChangeOfTheFiltersEndsAPassBetweenTwoFiles) {
    sim::LogCapture log;
    Rig r;
    Meter m("34567", {{"/A.KXL", pattern(40000, 1)}, {"/B.KXL", pattern(100, 2)}, {"/C.KXL", pattern(100, 3)}},
            {{2024, 3, 1, 0, 0, 0}, {2024, 3, 2, 0, 0, 0}, {2024, 3, 3, 0, 0, 0}});
    const std::string aReads =
        "#D,r,0," +
        std::to_string(FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat().at(0).address()) + ",";
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> blocked{0};
    m.meter->setCommandHook([&](const std::string& c) {
        if (c.rfind(aReads, 0) == 0 && ++blocked == 1) released.wait_for(20s);
    });
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    ASSERT_TRUE(r.waitFor([&] { return blocked.load() == 1; }));
    // The filters change while A is copied; the watcher notices within its poll.
    r.set([](json& s) { s["filters"]["fileTypes"] = {"kxl"}; });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 3; }));

    const auto messages = log.messages();
    const auto at = [&](const std::string& text) {
        return std::find_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(text) != std::string::npos; }) -
               messages.begin();
    };
    const auto firstListing = at("afd 3 files to download");
    const auto copyingA = at("Auto downloader downloading file: A.KXL");
    const auto reload = at("Auto downloader reload files event set for device: 34567, reloading file list");
    const auto nextListing = at("afd 2 files to download");
    const auto copyingB = at("Auto downloader downloading file: B.KXL");
    const auto end = static_cast<std::ptrdiff_t>(messages.size());
    ASSERT_LT(copyingB, end);
    // A completes, the pass stops before B without closing, and the next pass lists the meter again.
    EXPECT_LT(firstListing, copyingA);
    EXPECT_LT(copyingA, reload);
    EXPECT_LT(reload, nextListing);
    EXPECT_LT(nextListing, copyingB);
    const auto closing = at("Auto downloader finished sync for device: 34567");
    EXPECT_GT(closing, copyingB);
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/A.KXL'")[0].status, FileStatus::Downloaded);
}

}  // namespace
}  // namespace orva
