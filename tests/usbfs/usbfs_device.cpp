/*
 * Answers the usbfs ioctls umockdev forwards for one device node and turns bulk URBs into reads
 * and writes on a BulkPipe. A request enters through onIoctl and handle; a URB then moves from
 * inFlight_ to completed_ and, once reaped, back to its caller, with a copy in reaped_. A reap
 * that finds nothing to hand over is parked, and the pump thread completes it later. Both sides
 * share their state under mutex_, which the methods ending in Locked expect to be held. Pipe
 * writes, the configuration callback and client completions run without it.
 */
#include "usbfs/usbfs_device.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orva::usbfs {

using namespace std::chrono_literals;

namespace {

// What a current kernel offers, less memory mapping and the calls libusb only makes for it.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Both addresses match the defaults in MeterDescriptorValues; submit answers ENOENT for any other
// endpoint, so the two places must change together.
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x81;
// How often waiting IN URBs ask the pipe again.
constexpr auto kPumpInterval = 1ms;
// libusb reaps without blocking whenever the node polls ready, which a socket always does; an
// empty reap answers after this (or at the next completion), so waiting does not spin.
constexpr auto kEmptyReapWait = 2ms;

// An owned reference to a GObject.
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already owns and adds none, which fits the new object that
    // resolve gets from umockdev.
    static GRef adopt(gpointer object) {
        GRef r;
        r.p_ = object;
        return r;
    }
    // Adds a reference of its own, for objects someone else keeps owning; null gives an empty
    // GRef.
    static GRef share(gpointer object) { return adopt(object ? g_object_ref(object) : nullptr); }
    GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Swapping leaves the old object to `other`, whose destructor releases it.
    GRef& operator=(GRef&& other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    // The cast is unchecked: T has to be the type the object really has.
    template <class T>
    T* as() const {
        return static_cast<T*>(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    gpointer p_ = nullptr;
};

// Follows the pointer stored at `offset` inside `data` and fetches `length` bytes from the
// caller's process. Offset 0 of an ioctl argument is the argument pointer itself; submit also uses
// the offset of a struct member. The result is a local copy, and changes to it reach the caller
// when the ioctl is completed. A bad address throws, which onIoctl turns into EFAULT.
GRef resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (!resolved) {
        // The message belongs to the GError, so it is copied before the error is freed.
        const std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot read the caller's memory: " + text);
    }
    return GRef::adopt(resolved);
}

// Reads the local copy in place as a T; `data` must have been resolved with at least sizeof(T)
// bytes and must outlive the reference.
template <class T>
T& view(const GRef& data) {
    return *reinterpret_cast<T*>(data.as<UMockdevIoctlData>()->data);
}

}  // namespace

std::string UsbfsDevicePlan::sysName() const { return std::to_string(bus) + "-" + std::to_string(address); }

// Bus 1, address 12 gives "/dev/bus/usb/001/012" here, while sysName gives "1-12" without padding.
std::string UsbfsDevicePlan::node() const {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", bus, address);
    return text;
}

std::ostream& operator<<(std::ostream& out, const UrbRecord& urb) {
    char endpoint[8];
    std::snprintf(endpoint, sizeof endpoint, "0x%02x", urb.endpoint);
    return out << ((urb.endpoint & 0x80) ? "IN " : "OUT ") << endpoint << " [" << urb.length << "] status "
               << urb.status << " " << printable(urb.data, false);
}

// A submitted URB with local copies of its struct and data. Both references are held until the
// reap, because status, length and received bytes are written into these copies long after the
// submit call was answered.
struct UsbfsDevice::Urb {
    UMockdevIoctlClient* client = nullptr;  // the open file it came from; not owned
    GRef urb;                               // the caller's usbdevfs_urb
    GRef buffer;                            // its data (none for a zero-length URB)

    // Writes through this reference change the local copy; the caller sees them with the answer to
    // its reap.
    usbdevfs_urb& fields() const { return view<usbdevfs_urb>(urb); }
    bool in() const { return (fields().endpoint & 0x80) != 0; }
    std::span<std::uint8_t> bytes() const {
        if (!buffer) return {};
        auto* data = buffer.as<UMockdevIoctlData>();
        return {data->data, static_cast<std::size_t>(data->data_len)};
    }
    // The URB's address in the caller's process, not that of the local copy. It is what the caller
    // passes to discard, so it identifies the URB there.
    unsigned long address() const { return urb.as<UMockdevIoctlData>()->client_addr; }
};

// A reap call left unanswered because nothing had completed. It owns a reference to the client,
// since the answer is sent by the pump after the request handler has returned.
struct UsbfsDevice::ParkedReap {
    GRef client;
    GRef slot;  // where the reaped URB's address goes
    std::chrono::steady_clock::time_point until;
};

UsbfsDevice::UsbfsDevice(UsbfsDevicePlan plan, std::shared_ptr<BulkPipe> pipe,
                         std::function<void(int)> configurationChanged)
    : plan_(std::move(plan)),
      pipe_(std::move(pipe)),
      configurationChanged_(std::move(configurationChanged)),
      configuration_(plan_.configured ? 1 : 0),
      driver_(plan_.kernelDriver) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbfsDevice::onConnected), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbfsDevice::onVanished), this);
    // The thread starts last because it uses the lock, the queues and the pipe at once.
    pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

// The order matters: disconnecting the signals stops new requests from reaching this object, and
// joining the pump ends the other user of the queues. Then the URBs and parked reaps give up their
// references, and the handler goes last. The pump looks at the stop request after each wait of at
// most kPumpInterval, so the join is short.
UsbfsDevice::~UsbfsDevice() {
    g_signal_handlers_disconnect_by_data(handler_, this);
    pump_.request_stop();
    pump_.join();
    {
        std::lock_guard lock(mutex_);
        inFlight_.clear();
        completed_.clear();
        parked_.clear();
    }
    g_object_unref(handler_);
}

// Only sets the flag and wakes the pump. The URBs in flight are ended by the next serviceInLocked
// or reap, whichever takes the lock first.
void UsbfsDevice::unplug() {
    gone_.store(true);
    wake_.notify_all();
}

// Returns a copy, because the pump may add records while a test looks at the result.
std::vector<UrbRecord> UsbfsDevice::urbs() const {
    std::lock_guard lock(mutex_);
    return reaped_;
}

void UsbfsDevice::clearUrbs() {
    std::lock_guard lock(mutex_);
    reaped_.clear();
}

int UsbfsDevice::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

bool UsbfsDevice::interfaceClaimed() const {
    std::lock_guard lock(mutex_);
    return claimedBy_ != nullptr;
}

std::string UsbfsDevice::kernelDriver() const {
    std::lock_guard lock(mutex_);
    return driver_;
}

std::vector<unsigned long> UsbfsDevice::unknownRequests() const {
    std::lock_guard lock(mutex_);
    return unknown_;
}

int UsbfsDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    std::optional<Answer> answer;
    // An exception must not travel through GLib's C code, so it becomes a failed ioctl here.
    try {
        answer = static_cast<UsbfsDevice*>(self)->handle(client);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usbfs test bed: %s\n", e.what());
        answer = Answer{-1, EFAULT};
    }
    // No answer means the reap was parked and the pump completes this client later; completing it
    // here as well would answer one request twice.
    if (answer) umockdev_ioctl_client_complete(client, answer->result, answer->error);
    // TRUE tells umockdev that the request is taken care of, even if its answer is still to come.
    return TRUE;
}

void UsbfsDevice::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, void* self) {
    auto* device = static_cast<UsbfsDevice*>(self);
    std::lock_guard lock(device->mutex_);
    ++device->opens_;
}

// Closing the file ends everything that belongs to it: its URBs, its waiting reap and its claim.
// Urb::client and claimedBy_ are plain pointers, so an entry left behind would dangle and could
// match a later client at the same address. Records already in reaped_ stay.
void UsbfsDevice::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* device = static_cast<UsbfsDevice*>(self);
    std::lock_guard lock(device->mutex_);
    auto ofClient = [client](const std::unique_ptr<Urb>& urb) { return urb->client == client; };
    std::erase_if(device->inFlight_, ofClient);
    std::erase_if(device->completed_, ofClient);
    std::erase_if(device->parked_, [client](const std::unique_ptr<ParkedReap>& parked) {
        return parked->client.as<UMockdevIoctlClient>() == client;
    });
    if (device->claimedBy_ == client) device->claimedBy_ = nullptr;
}

std::optional<UsbfsDevice::Answer> UsbfsDevice::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // A device that has gone can still be reaped; everything else fails.
    if (gone_.load() && request != USBDEVFS_REAPURBNDELAY) return Answer{-1, ENODEV};
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const GRef caps = resolve(arg, 0, sizeof(std::uint32_t));
            view<std::uint32_t>(caps) = kCapabilities;
            return Answer{};
        }
        case USBDEVFS_SETCONFIGURATION:
            return setConfiguration(arg);
        case USBDEVFS_CLAIMINTERFACE:
            return claimInterface(client, arg, true);
        case USBDEVFS_RELEASEINTERFACE:
            return claimInterface(client, arg, false);
        case USBDEVFS_GETDRIVER:
            return getDriver(arg);
        case USBDEVFS_IOCTL:
            return driverIoctl(arg);
        case USBDEVFS_SUBMITURB:
            return submit(client, arg);
        case USBDEVFS_DISCARDURB:
            return discard(client, arg);
        case USBDEVFS_REAPURBNDELAY:
            return reap(client, arg);
        // The request is kept for unknownRequests(). After the device has gone, the check above
        // answers first and nothing is recorded.
        default: {
            std::lock_guard lock(mutex_);
            unknown_.push_back(request);
            return Answer{-1, ENOTTY};
        }
    }
}

UsbfsDevice::Answer UsbfsDevice::setConfiguration(UMockdevIoctlData* arg) {
    const GRef value = resolve(arg, 0, sizeof(unsigned int));
    // The caller's -1 arrives as the largest unsigned value and turns back into -1 here; like 0,
    // it means unconfigured.
    const int configuration = static_cast<int>(view<unsigned int>(value));
    {
        std::lock_guard lock(mutex_);
        // Comes before the other checks, so a refusing device reports EIO even while its interface
        // is in use.
        if (plan_.refusesConfiguration) return Answer{-1, EIO};
        // The kernel leaves the configuration alone while any driver holds an interface.
        if (claimedBy_ || !driver_.empty()) return Answer{-1, EBUSY};
        if (configuration != 1 && configuration != 0 && configuration != -1) return Answer{-1, EINVAL};
        configuration_ = configuration == 1 ? 1 : 0;
    }
    // Called after the lock is released, so the callback may use this object. It gets 1 or 0: a
    // request for -1 is reported as 0.
    if (configurationChanged_) configurationChanged_(configuration == 1 ? 1 : 0);
    return Answer{};
}

// Claims or releases interface 0, the only one. Only the file that holds the claim can release it,
// while claiming it again from that file succeeds without change.
UsbfsDevice::Answer UsbfsDevice::claimInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim) {
    const GRef value = resolve(arg, 0, sizeof(unsigned int));
    const unsigned int number = view<unsigned int>(value);
    std::lock_guard lock(mutex_);
    if (!claim) {
        if (claimedBy_ != client || number != 0) return Answer{-1, EINVAL};
        claimedBy_ = nullptr;
        return Answer{};
    }
    // An unconfigured device has no interfaces, hence ENOENT rather than EBUSY.
    if (configuration_ == 0 || number != 0) return Answer{-1, ENOENT};
    // A bound kernel driver has to be detached through driverIoctl before any file can claim.
    if (!driver_.empty() || (claimedBy_ && claimedBy_ != client)) return Answer{-1, EBUSY};
    claimedBy_ = client;
    return Answer{};
}

UsbfsDevice::Answer UsbfsDevice::getDriver(UMockdevIoctlData* arg) {
    const GRef request = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    auto& getdriver = view<usbdevfs_getdriver>(request);
    std::lock_guard lock(mutex_);
    if (configuration_ == 0 || getdriver.interface != 0) return Answer{-1, ENODATA};
    // A claimed interface reports "usbfs" as its driver, as the kernel does, so a caller sees its
    // own claim or another file's under that name.
    const std::string name = claimedBy_ ? "usbfs" : driver_;
    if (name.empty()) return Answer{-1, ENODATA};
    std::memset(getdriver.driver, 0, sizeof getdriver.driver);
    // Copies at most one byte less than the field holds; with the memset before it, the name stays
    // terminated however long it is.
    std::memcpy(getdriver.driver, name.data(), std::min(name.size(), sizeof getdriver.driver - 1));
    return Answer{};
}

// USBDEVFS_IOCTL wraps a second request code for one interface; detaching and attaching the kernel
// driver come this way.
UsbfsDevice::Answer UsbfsDevice::driverIoctl(UMockdevIoctlData* arg) {
    const GRef request = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    const auto& command = view<usbdevfs_ioctl>(request);
    std::lock_guard lock(mutex_);
    if (command.ifno != 0 || configuration_ == 0) return Answer{-1, EINVAL};
    if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (driver_.empty()) return Answer{-1, ENODATA};
        driver_.clear();
        return Answer{};
    }
    if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        // Binds the planned driver again only while no file holds the interface. Claims in turn
        // need driver_ to be empty, so claimedBy_ and driver_ are never set together.
        if (!claimedBy_) driver_ = plan_.kernelDriver;
        return Answer{};
    }
    return Answer{-1, ENOTTY};
}

// Checks the URB, claims the interface if needed and fetches the buffer, then either queues an IN
// URB or writes an OUT URB at once. Success means only that the URB was accepted; how the transfer
// went is in its status when it is reaped.
UsbfsDevice::Answer UsbfsDevice::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto urb = std::make_unique<Urb>();
    urb->client = client;
    urb->urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    usbdevfs_urb& fields = urb->fields();
    if (fields.type != USBDEVFS_URB_TYPE_BULK || fields.buffer_length < 0) return Answer{-1, EINVAL};
    {
        std::lock_guard lock(mutex_);
        if (configuration_ == 0 || (fields.endpoint != kOutEndpoint && fields.endpoint != kInEndpoint))
            return Answer{-1, ENOENT};
        // usbfs claims the interface for a caller that did not; a bound driver refuses it.
        if (!driver_.empty()) return Answer{-1, EBUSY};
        if (!claimedBy_) claimedBy_ = client;
        if (claimedBy_ != client) return Answer{-1, EBUSY};
    }
    // The buffer pointer is a member of the URB, so it is resolved from the URB's copy at that
    // member's offset. A zero-length URB keeps an empty buffer, and bytes() then gives an empty
    // span.
    if (fields.buffer_length > 0)
        urb->buffer = resolve(urb->urb.as<UMockdevIoctlData>(), offsetof(usbdevfs_urb, buffer),
                              static_cast<std::size_t>(fields.buffer_length));
    // Cleared here because some ways of finishing a URB set only its status and rely on a length
    // of 0.
    fields.status = 0;
    fields.actual_length = 0;

    if (urb->in()) {
        std::lock_guard lock(mutex_);
        inFlight_.push_back(std::move(urb));
        // A packet already waiting in the pipe completes the URB right away. The URB was queued
        // first, so older IN URBs still get their packets before it.
        serviceInLocked();
        wake_.notify_all();
        return Answer{};
    }
    // The pipe may call back into a test (a command hook); no lock of ours is held meanwhile.
    const PipeResult written = pipe_->write(urb->bytes(), 0ms);
    std::lock_guard lock(mutex_);
    switch (written.status) {
        case PipeStatus::ok:
            // Capped at the buffer size, because handOverLocked takes this many bytes from the
            // buffer.
            fields.actual_length = static_cast<int>(std::min<std::size_t>(written.transferred, urb->bytes().size()));
            finishLocked(std::move(urb), 0);
            break;
        case PipeStatus::timeout:
            // An OUT URB the pipe did not take stays in flight and is not written again, since
            // serviceInLocked passes over it. It ends by discard, by the device going, or by its
            // file closing.
            inFlight_.push_back(std::move(urb));
            break;
        case PipeStatus::noDevice:
            // This URB was never accepted, so the call itself fails and only the URBs queued
            // earlier end with -ESHUTDOWN.
            gone_.store(true);
            endAllLocked(-ESHUTDOWN);
            return Answer{-1, ENODEV};
        case PipeStatus::error:
            finishLocked(std::move(urb), -EPIPE);
            break;
    }
    wake_.notify_all();
    return Answer{};
}

UsbfsDevice::Answer UsbfsDevice::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument is the URB's own address.
    const unsigned long address = *reinterpret_cast<const unsigned long*>(arg->data);
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const std::unique_ptr<Urb>& urb) {
        return urb->client == client && urb->address() == address;
    });
    // Already completed (or never submitted): the caller reaps it as it is.
    if (it == inFlight_.end()) return Answer{-1, EINVAL};
    // A discarded URB is not dropped: it moves to completed_ with -ENOENT and no data, and the
    // caller still has to reap it.
    auto urb = std::move(*it);
    inFlight_.erase(it);
    urb->fields().actual_length = 0;
    finishLocked(std::move(urb), -ENOENT);
    wake_.notify_all();
    return Answer{};
}

// Hands over the client's oldest completed URB, or parks the call if there is none. On a device
// that has gone, the URBs it ended are handed out first, and ENODEV follows once none is left.
std::optional<UsbfsDevice::Answer> UsbfsDevice::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GRef slot = resolve(arg, 0, sizeof(void*));
    std::lock_guard lock(mutex_);
    if (gone_.load() && !goneHandled_) endAllLocked(-ESHUTDOWN);
    serviceInLocked();
    const auto it = std::find_if(completed_.begin(), completed_.end(),
                                 [&](const std::unique_ptr<Urb>& urb) { return urb->client == client; });
    if (it != completed_.end()) {
        auto urb = std::move(*it);
        completed_.erase(it);
        handOverLocked(slot.as<UMockdevIoctlData>(), std::move(urb));
        return Answer{};
    }
    if (gone_.load()) return Answer{-1, ENODEV};
    auto parked = std::make_unique<ParkedReap>();
    parked->client = GRef::share(client);
    parked->slot = std::move(slot);
    parked->until = std::chrono::steady_clock::now() + kEmptyReapWait;
    parked_.push_back(std::move(parked));
    // onIoctl leaves the client waiting; the pump answers with a URB, ENODEV or, after
    // kEmptyReapWait, EAGAIN.
    return std::nullopt;
}

// Gives each waiting IN URB at most one packet, so a short packet ends it: 12 bytes for a 64-byte
// URB give an actual_length of 12 and status 0. The pipe is read with mutex_ held, so readPacket
// must not call back into methods of this object that take the lock.
void UsbfsDevice::serviceInLocked() {
    if (gone_.load()) {
        if (!goneHandled_) endAllLocked(-ESHUTDOWN);
        return;
    }
    // Packets go to the IN URBs in the order they were submitted.
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        if (!(*it)->in()) {
            ++it;
            continue;
        }
        const auto target = (*it)->bytes();
        const PipeResult read = pipe_->readPacket(target, 0ms);
        // An empty pipe has nothing for the later URBs either, so they all keep waiting in order.
        if (read.status == PipeStatus::timeout) return;
        auto urb = std::move(*it);
        it = inFlight_.erase(it);
        switch (read.status) {
            case PipeStatus::ok:
                urb->fields().actual_length = static_cast<int>(std::min(read.transferred, target.size()));
                finishLocked(std::move(urb), 0);
                break;
            case PipeStatus::noDevice:
                // The host controller ends the URBs of a device that has gone.
                gone_.store(true);
                // This URB has already left inFlight_, so endAllLocked would miss it.
                finishLocked(std::move(urb), -ESHUTDOWN);
                endAllLocked(-ESHUTDOWN);
                return;
            default:
                // Other failures end just this URB, and the next one tries the pipe again.
                finishLocked(std::move(urb), -EPROTO);
                break;
        }
    }
}

// Ends IN and OUT URBs alike, in the order they were submitted. goneHandled_ then keeps later
// passes from repeating this.
void UsbfsDevice::endAllLocked(int status) {
    while (!inFlight_.empty()) {
        auto urb = std::move(inFlight_.front());
        inFlight_.pop_front();
        urb->fields().actual_length = 0;
        finishLocked(std::move(urb), status);
    }
    goneHandled_ = true;
}

// Sets only the status; actual_length has to be right before the call. Appending keeps completed_
// in order of completion, which is the order of reaping.
void UsbfsDevice::finishLocked(std::unique_ptr<Urb> urb, int status) {
    urb->fields().status = status;
    completed_.push_back(std::move(urb));
}

void UsbfsDevice::handOverLocked(UMockdevIoctlData* slot, std::unique_ptr<Urb> urb) {
    const usbdevfs_urb& fields = urb->fields();
    UrbRecord record;
    record.endpoint = fields.endpoint;
    record.length = fields.buffer_length;
    record.status = fields.status;
    // first() needs a count within the buffer; the places that set actual_length cap it at the
    // buffer size or use 0.
    const auto bytes = urb->bytes().first(static_cast<std::size_t>(std::max(0, fields.actual_length)));
    record.data.assign(bytes.begin(), bytes.end());
    reaped_.push_back(std::move(record));
    // The slot keeps its own reference; the URB's contents go back with the reap's answer.
    umockdev_ioctl_data_set_ptr(slot, 0, urb->urb.as<UMockdevIoctlData>());
}

// Feeds waiting IN URBs from the pipe and answers parked reaps, once per kPumpInterval or sooner
// when woken. Without it, a packet that arrives between two calls would stay unnoticed until the
// next request.
void UsbfsDevice::pump(std::stop_token stop) {
    struct Ready {
        GRef client;
        Answer answer;
    };
    while (!stop.stop_requested()) {
        std::vector<Ready> ready;
        {
            std::unique_lock lock(mutex_);
            // Needs no condition: a wake-up without cause only means one more pass.
            wake_.wait_for(lock, kPumpInterval);
            serviceInLocked();
            const auto now = std::chrono::steady_clock::now();
            for (auto it = parked_.begin(); it != parked_.end();) {
                auto* client = (*it)->client.as<UMockdevIoctlClient>();
                const auto done = std::find_if(completed_.begin(), completed_.end(),
                                               [&](const std::unique_ptr<Urb>& urb) { return urb->client == client; });
                // A completed URB goes before ENODEV, and ENODEV before the time-out. A reap
                // parked with nothing completing gets EAGAIN on the first pass at least 2 ms
                // later, often the second or third.
                std::optional<Answer> answer;
                if (done != completed_.end()) {
                    auto urb = std::move(*done);
                    completed_.erase(done);
                    handOverLocked((*it)->slot.as<UMockdevIoctlData>(), std::move(urb));
                    answer = Answer{};
                } else if (gone_.load()) {
                    answer = Answer{-1, ENODEV};
                } else if (now >= (*it)->until) {
                    answer = Answer{-1, EAGAIN};
                }
                if (!answer) {
                    ++it;
                    continue;
                }
                // The client reference moves along, so the client outlives its erased parked_
                // entry until it is completed below.
                ready.push_back({std::move((*it)->client), *answer});
                it = parked_.erase(it);
            }
        }
        // Completed after the lock is released, so a request or signal that follows can take it
        // without waiting for this loop.
        for (const auto& r : ready)
            umockdev_ioctl_client_complete(r.client.as<UMockdevIoctlClient>(), r.answer.result, r.answer.error);
    }
}

}  // namespace orva::usbfs
