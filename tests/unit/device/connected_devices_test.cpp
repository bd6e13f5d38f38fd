/*
 * Exercises the registry of connected devices with fakes that count how often they are told of a
 * disconnect. A meter is found by its serial, a station without one by the object itself. Removal
 * runs in both directions: the registry tells the device, and a device that is told removes itself
 * from the registry, so the two calls meet inside each other. The last test repeats that from
 * several threads while others look devices up.
 */
#include "device/connected_devices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orva {
namespace {

// A meter as the registry sees it: equal by serial, removing itself when told it is gone.
class FakeMeter : public disConnectable {
public:
    FakeMeter(std::string serial, ConnectedDevices* registry = nullptr)
        : serial_(std::move(serial)), registry_(registry) {}
    std::optional<std::string> meterSerial() const override { return serial_; }
    void disconnected() override {
        ++told;
        // exchange() lets the first caller through and turns later ones away, so the work below
        // runs once even when the registry and the meter both start a removal.
        if (!isConnected.exchange(false)) return;
        // This enters the registry again, possibly from within its own remove_device() or clear().
        if (registry_) registry_->remove_device(self.lock());
        if (failing) throw std::runtime_error("disconnect failed");
    }
    std::atomic<int> told{0};
    // Weak, because a shared pointer to itself would keep the meter alive for good.
    std::weak_ptr<FakeMeter> self;
    bool failing = false;

private:
    std::string serial_;
    ConnectedDevices* registry_;
};

// Overrides no serial, so it stands for a device that cannot be looked up by one.
class FakeStation : public disConnectable {
public:
    void disconnected() override { ++told; }
    std::atomic<int> told{0};
};

std::shared_ptr<FakeMeter> meter(const std::string& serial, ConnectedDevices* registry = nullptr) {
    auto m = std::make_shared<FakeMeter>(serial, registry);
    // The self pointer can be set only once the shared pointer exists, hence this helper instead
    // of the bare constructor.
    m->self = m;
    return m;
}

TEST(ConnectedDevices, ProcessWideInstanceIsOneUnderConcurrentFirstUse) {
    std::vector<ConnectedDevices*> seen(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &ConnectedDevices::instance(); });
    // Destroying the jthreads joins them, so `seen` is complete before it is read.
    threads.clear();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ConnectedDevices, RemoveComparesBySerialAndNotifiesTheArgumentOnce) {
    ConnectedDevices registry;
    auto registered = meter("123", &registry);
    auto other = meter("123");
    auto stranger = meter("999");
    registry.add_device(registered);
    registry.remove_device(stranger);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(stranger->told, 0);
    // `other` is a different object with the serial of the registered one: the entry for "123"
    // goes, and the notice goes to the argument, not to the object that was stored.
    registry.remove_device(other);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(other->told, 1);
    EXPECT_EQ(registered->told, 0);
    // A meter that removes itself and is then removed by the registry runs its work once.
    registry.add_device(registered);
    // The notice makes the meter call remove_device() again; by then its entry is gone, so the
    // second call finds nothing to do.
    registry.remove_device(registered);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registered->isConnected);
}

// The same device may be added twice and then holds two entries; removing it once takes one of
// them, from 3 to 2.
TEST(ConnectedDevices, DuplicatesIndexingAndMembership) {
    ConnectedDevices registry;
    auto a = meter("123");
    auto station = std::make_shared<FakeStation>();
    registry.add_device(a);
    registry.add_device(a);
    registry.add_device(station);
    EXPECT_EQ(registry.size(), 3u);
    // Negative positions count from the end: with three entries -1 is the last, -3 the first, and
    // -4 is out of range.
    EXPECT_EQ(registry.at(-1), station);
    EXPECT_EQ(registry.at(0), a);
    EXPECT_THROW(registry.at(3), std::out_of_range);
    EXPECT_THROW(registry.at(-4), std::out_of_range);
    EXPECT_TRUE(registry.contains(SerialKey{std::string("123")}));
    EXPECT_TRUE(registry.contains(SerialKey{123LL}));
    // A text key is compared as text, so a leading zero matters; the number 123 above is compared
    // by value.
    EXPECT_FALSE(registry.contains(SerialKey{std::string("0123")}));
    EXPECT_TRUE(registry.contains(*station));
    // Without a serial, a second station is not taken for the first.
    EXPECT_FALSE(registry.contains(FakeStation()));
    registry.remove_device(a);
    EXPECT_EQ(registry.size(), 2u);
}

TEST(ConnectedDevices, IntegerKeysMatchTheSerialReadAsDecimal) {
    struct Case {
        std::string serial;
        SerialKey key;
        bool matches;
    };
    // "00123" matches the number 123, but "12a" does not match 12 and an empty serial does not
    // match 0: the whole serial must be digits.
    const std::vector<Case> cases{
        {"00123", 123LL, true}, {"123", 123LL, true}, {"123", std::string("0123"), false},
        {"12a", 12LL, false},   {"", 0LL, false},     {"0123", std::string("0123"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectedDevices::matches(*meter(c.serial), c.key), c.matches) << c.serial;
}

// The meters remove themselves while clear() is going through the devices, so clear() must cope
// with a list that changes under it.
TEST(ConnectedDevices, ClearTellsEveryDeviceEvenWhenOneFailsAndEmpties) {
    ConnectedDevices registry;
    auto station = std::make_shared<FakeStation>();
    registry.add_device(station);
    std::vector<std::shared_ptr<FakeMeter>> meters{meter("1", &registry), meter("2", &registry), meter("3", &registry)};
    // The middle meter throws after it has removed itself; the third must still be told.
    meters[1]->failing = true;
    for (auto& m : meters) registry.add_device(m);
    registry.clear();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(station->told, 1);
    for (auto& m : meters) EXPECT_FALSE(m->isConnected);
    ConnectedDevices empty;
    empty.clear();
    EXPECT_EQ(empty.size(), 0u);
}

TEST(ConnectedDevices, ChurnUnderConcurrentLookups) {
    ConnectedDevices registry;
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& d : registry.get_devices()) ASSERT_TRUE(d->meterSerial());
                (void)registry.contains(SerialKey{std::string("5")});
                // The registry may be empty at this moment, in which case at(-1) throws; that is a
                // normal outcome here.
                try {
                    (void)registry.at(-1);
                } catch (const std::out_of_range&) {
                }
            }
        });
    }
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 500; ++i) {
                // Four writers with 500 meters each; the factor 1000 keeps their serials apart (0
                // to 499, 1000 to 1499 and so on), so no writer removes another's meter.
                auto m = meter(std::to_string(w * 1000 + i), &registry);
                registry.add_device(m);
                if (i % 2)
                    m->disconnected();
                else
                    registry.remove_device(m);
            }
        });
    }
    // Writers are joined before the readers are told to stop, so lookups run for as long as the
    // list changes.
    writers.clear();
    stop = true;
    readers.clear();
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace orva
