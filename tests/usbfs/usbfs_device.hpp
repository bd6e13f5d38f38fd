#pragma once
// One USB device's usbfs node as libusb meets it, answered from a BulkPipe (a simulated meter):
// capabilities, configuration, interface claims, the kernel driver of interface 0, and bulk URBs.
// An OUT URB hands its bytes to the pipe; an IN URB waits until the pipe has a packet for it,
// so a silent pipe leaves the URB to libusb's own time-out and discard, as a silent meter does.
// When the pipe reports the device gone, or unplug() is called, URBs in flight end with
// -ESHUTDOWN and every later call but reaping fails with ENODEV, as the kernel does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/bulk_pipe.hpp"
#include "link/bytes.hpp"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace orva::usbfs {

// What the test bed shows of one device.
struct UsbfsDevicePlan {
    int bus = 1;
    int address = 1;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0x0001;
    // Configured by the kernel at plug-in (bConfigurationValue 1); else unconfigured.
    bool configured = true;
    // USBDEVFS_SETCONFIGURATION fails with EIO.
    bool refusesConfiguration = false;
    // The kernel driver bound to interface 0 at plug-in; empty for none.
    std::string kernelDriver;

    // The sysfs name, "<bus>-<address>".
    std::string sysName() const;
    // "/dev/bus/usb/BBB/AAA"
    std::string node() const;
};

// One URB as libusb reaped it.
struct UrbRecord {
    std::uint8_t endpoint = 0;
    int length = 0;  // the buffer length it was submitted with
    int status = 0;  // 0, or the negative errno it ended with
    Bytes data;      // the bytes that went out or came in

    friend bool operator==(const UrbRecord&, const UrbRecord&) = default;
};
// "IN 0x81 [64] status 0 '#1,N12345;'" for test failures.
std::ostream& operator<<(std::ostream& out, const UrbRecord& urb);

class UsbfsDevice {
public:
    // `configurationChanged` is told every configuration value that was set successfully.
    UsbfsDevice(UsbfsDevicePlan plan, std::shared_ptr<BulkPipe> pipe,
                std::function<void(int configuration)> configurationChanged);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // The umockdev handler to attach to the device node.
    UMockdevIoctlBase* handler() const { return handler_; }
    const UsbfsDevicePlan& plan() const { return plan_; }

    // The device has gone from the bus.
    void unplug();
    bool unplugged() const { return gone_.load(); }

    // Reaped URBs, oldest first.
    std::vector<UrbRecord> urbs() const;
    void clearUrbs();
    // How often the node was opened, and whether interface 0 is claimed now.
    int opens() const;
    bool interfaceClaimed() const;
    std::string kernelDriver() const;
    // Requests this node does not know (they failed with ENOTTY).
    std::vector<unsigned long> unknownRequests() const;

private:
    struct Urb;
    struct ParkedReap;
    struct Answer {
        long result = 0;
        int error = 0;
    };

    static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void onConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void onVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

    // Answers one request; none when the answer comes later (a reap that waits).
    std::optional<Answer> handle(UMockdevIoctlClient* client);
    Answer setConfiguration(UMockdevIoctlData* arg);
    Answer claimInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim);
    Answer getDriver(UMockdevIoctlData* arg);
    Answer driverIoctl(UMockdevIoctlData* arg);
    Answer submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    Answer discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    std::optional<Answer> reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

    // Lock held for all of these.
    void serviceInLocked();
    void endAllLocked(int status);
    void finishLocked(std::unique_ptr<Urb> urb, int status);
    bool answerParkedLocked(std::chrono::steady_clock::time_point now);
    void handOverLocked(UMockdevIoctlData* slot, std::unique_ptr<Urb> urb);

    void pump(std::stop_token stop);

    const UsbfsDevicePlan plan_;
    const std::shared_ptr<BulkPipe> pipe_;
    const std::function<void(int)> configurationChanged_;
    UMockdevIoctlBase* handler_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::atomic<bool> gone_{false};
    bool goneHandled_ = false;
    std::deque<std::unique_ptr<Urb>> inFlight_;
    std::deque<std::unique_ptr<Urb>> completed_;
    std::vector<std::unique_ptr<ParkedReap>> parked_;
    std::vector<UrbRecord> reaped_;
    std::vector<unsigned long> unknown_;
    int opens_ = 0;
    int configuration_ = 0;
    UMockdevIoctlClient* claimedBy_ = nullptr;  // the open file that holds interface 0
    std::string driver_;
    std::jthread pump_;
};

}  // namespace orva::usbfs
