/*
 * Keeps the device registry in step with the USB bus. A scan, run at start, on a plug event of the
 * configured vendor or when a back-off ends, has the platform open new devices; a creation thread
 * then builds them and registers meters directly or through their docking station. Failures go
 * back to the retry thread with growing waits, and unplugs take the meters out again. nodesMutex_
 * guards the claimed devices, the failures and the creations under way; it may be taken while
 * retryMutex_ is held, not the other way round.
 */
#include "discovery/device_communication.hpp"

#include <algorithm>
#include <cstdio>

#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"

namespace orva {

namespace {

// Gives text such as "{'ID_MODEL_ID': '6001'}"; keys and values come from the device, so both are
// escaped and cut.
std::string attributesText(const UsbAttributes& info) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : info) {
        if (!first) text += ", ";
        first = false;
        text += "'" + logSafe(key, 32) + "': '" + logSafe(value, 64) + "'";
    }
    return text + "}";
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
    // cast to unsigned first.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A missing key gives the empty text, so callers need no check of their own.
std::string attribute(const UsbAttributes& info, const char* name) {
    const auto it = info.find(name);
    return it == info.end() ? std::string() : it->second;
}

}  // namespace

DeviceCommunication::DeviceCommunication(DeviceCommunicationOptions options)
    : options_(std::move(options)),
      registry_(options_.registry ? *options_.registry : ConnectedDevices::instance()),
      platform_(makeUsbPlatform(options_.os, options_.backend, options_.vendorId, options_.loadLib)) {
    if (!options_.afd) options_.afd = std::make_shared<AutoDownloadRegistrar>();
    _initialize();
}

// Ends the sources of work before the work itself: first the events, then the retry thread and the
// first scan, which start creations, then the creations, and last the stations. It waits without a
// bound, also after a stop() that returned false.
DeviceCommunication::~DeviceCommunication() {
    if (hotplugStarted_ && options_.backend) options_.backend->stopHotplug();
    if (retryThread_.joinable()) {
        retryThread_.request_stop();
        { std::lock_guard lock(retryMutex_); }
        retryWake_.notify_all();
        retryThread_.join();
    }
    if (firstScan_.joinable()) {
        firstScan_.request_stop();
        firstScan_.join();
    }
    std::vector<Creation> creations;
    {
        // Moved out under the lock and joined outside it, so the mutex is not held for as long as
        // a creation takes.
        std::lock_guard lock(creationsMutex_);
        creations.swap(creations_);
    }
    creations.clear();  // joins every creation still running
    // Docking stations stop before the manager their handlers point into goes away.
    for (const auto& dock : docks()) dock->disconnected();
    std::lock_guard lock(docksMutex_);
    docks_.clear();
}

// Events are switched on before the first scan, so a device plugged in while it runs is not
// missed. An event that comes before the retry thread exists leaves scanRequested_ set, and the
// loop finds it on its first round.
void DeviceCommunication::_initialize() {
    if (options_.backend) {
        // Without hot-plug events the meters present at start still work: log, go on.
        try {
            options_.backend->startHotplug(
                [this](const std::string& id, const UsbAttributes& info) { _on_usb_connect(id, info); },
                [this](const std::string& id, const UsbAttributes& info) { _on_usb_disconnect(id, info); });
            hotplugStarted_ = true;
        } catch (const std::exception& e) {
            logger().error("USB hot-plug monitor unavailable:", e.what());
        }
    }
    auto firstScan = [this] {
        try {
            update_usb_devices();
        } catch (const std::exception& e) {
            logger().error("USB scan failed:", e.what());
        }
        // Reached after a failed scan as well, otherwise waitFirstScan() would block for good.
        std::lock_guard lock(firstScanMutex_);
        firstScanDone_ = true;
        firstScanCv_.notify_all();
    };
    // Without the thread, the constructor itself waits until the devices found at start have been
    // created.
    if (options_.firstScanOnThread)
        firstScan_ = std::jthread(firstScan);
    else
        firstScan();
    retryThread_ = std::jthread([this](std::stop_token stop) { retryLoop(stop); });
    createMeteo();
}

// Gives false when the first scan or a creation still runs at the bound. Creation threads are only
// watched here, not joined; the destructor does that.
bool DeviceCommunication::stop(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // Set before the pipes are closed below: a pipe wrapped from now on is closed by closable()
    // itself, so none slips through between the two.
    stopping_ = true;
    if (hotplugStarted_ && options_.backend) {
        options_.backend->stopHotplug();
        hotplugStarted_ = false;
    }
    // The retry thread ends before the pipes are closed, so it starts no further scan.
    if (retryThread_.joinable()) {
        retryThread_.request_stop();
        { std::lock_guard lock(retryMutex_); }
        retryWake_.notify_all();
        retryThread_.join();
    }
    {
        std::lock_guard lock(pipesMutex_);
        for (const auto& weak : pipes_)
            if (const auto pipe = weak.lock()) pipe->close();
    }
    // The first scan waits for its own creations, so it can end early only because their pipes
    // were closed above.
    if (firstScan_.joinable()) {
        std::unique_lock lock(firstScanMutex_);
        if (!firstScanCv_.wait_until(lock, until, [this] { return firstScanDone_; })) return false;
        lock.unlock();
        firstScan_.join();
    }
    std::vector<std::shared_ptr<std::atomic<bool>>> creations;
    {
        std::lock_guard lock(creationsMutex_);
        for (const auto& creation : creations_) creations.push_back(creation.done);
    }
    for (const auto& done : creations) {
        // Polled every 10 ms, because waiting on a std::atomic has no form with a time limit.
        while (!done->load()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// The list holds weak pointers, so it keeps no pipe open; entries whose pipe has gone are swept
// out at each new one. A null pipe is passed through unwrapped.
std::shared_ptr<BulkPipe> DeviceCommunication::closable(std::shared_ptr<BulkPipe> pipe) {
    if (!pipe) return pipe;
    auto wrapped = std::make_shared<ClosablePipe>(std::move(pipe));
    std::lock_guard lock(pipesMutex_);
    std::erase_if(pipes_, [](const std::weak_ptr<ClosablePipe>& weak) { return weak.expired(); });
    pipes_.push_back(wrapped);
    // Checked after the pipe is in the list and under the same mutex: either stop() finds it
    // there, or the flag is seen here.
    if (stopping_) wrapped->close();
    return wrapped;
}

void DeviceCommunication::waitFirstScan() {
    std::unique_lock lock(firstScanMutex_);
    firstScanCv_.wait(lock, [this] { return firstScanDone_; });
}

void DeviceCommunication::createMeteo() {
    if (!options_.makeMeteo) return;
    try {
        auto meteo = options_.makeMeteo();
        if (!meteo || !meteo->valid) return;
        // A station whose line fails leaves the registry, so a new one can come.
        // The registry outlives the manager; the station may end after the manager has gone.
        meteo->setOnGone([registry = &registry_](Meteo& gone) {
            // The callback gets a plain reference but removal needs the shared pointer, so the
            // station is looked up by its address.
            for (const auto& d : registry->get_devices())
                if (d.get() == &gone) registry->remove_device(d);
        });
        registry_.add_device(meteo);
    } catch (const std::exception& e) {
        logger().error("meteo creation", e.what());
    }
}

// Compares as four lower-case hex digits with leading zeros: a vendor id of 0x403 becomes "0403"
// and matches that text in either case.
bool DeviceCommunication::isMaker(const std::string& vendorText) const {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(options_.vendorId));
    return lower(vendorText) == text;
}

std::vector<UsbDeviceId> DeviceCommunication::dev_nodes() const {
    std::lock_guard lock(nodesMutex_);
    return dev_nodes_;
}

// A failed device has left dev_nodes_ but keeps its entry in failures_. Both are joined here, with
// an id that stands in both listed once.
std::vector<UsbDeviceId> DeviceCommunication::knownAndFailedNodes() const {
    std::lock_guard lock(nodesMutex_);
    std::vector<UsbDeviceId> ids = dev_nodes_;
    for (const auto& [id, failure] : failures_)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return ids;
}

// Returns a copy, so callers can call into the stations without holding docksMutex_.
std::vector<std::shared_ptr<Dock>> DeviceCommunication::docks() const {
    std::lock_guard lock(docksMutex_);
    std::vector<std::shared_ptr<Dock>> list;
    for (const auto& entry : docks_) list.push_back(entry.dock);
    return list;
}

// True means a scan should leave the device alone: it is claimed, or its back-off has not ended. A
// device given up has the latest possible time as nextTry and so stays in the second group until
// forgetNode() drops it.
bool DeviceCommunication::knownOrWaiting(const UsbDeviceId& id) {
    std::lock_guard lock(nodesMutex_);
    if (std::find(dev_nodes_.begin(), dev_nodes_.end(), id) != dev_nodes_.end()) return true;
    const auto it = failures_.find(id);
    return it != failures_.end() && std::chrono::steady_clock::now() < it->second.nextTry;
}

// Counts the failure, sets the time of the next try and wakes the retry thread to take it into
// account.
void DeviceCommunication::noteFailure(const UsbDeviceId& id) {
    {
        std::lock_guard lock(nodesMutex_);
        auto& failure = failures_[id];
        ++failure.attempts;
        if (failure.attempts >= options_.maxCreationAttempts) {
            failure.givenUp = true;
            failure.nextTry = std::chrono::steady_clock::time_point::max();
            logger().error("Device " + id.text() + " failed " + std::to_string(failure.attempts) +
                           " times; it is tried again once it is unplugged and plugged in");
        } else {
            auto wait = options_.retryFirst;
            // Doubles once for each failure after the first. With a first wait of 2 s and a
            // maximum of 10 s, the waits are 2, 4, 8 and then 10 s, since 16 is cut. Stopping at
            // the maximum also keeps the doubling from overflowing.
            for (int i = 1; i < failure.attempts && wait < options_.retryMax; ++i) wait *= 2;
            wait = std::min(wait, options_.retryMax);
            failure.nextTry = std::chrono::steady_clock::now() + wait;
        }
        // No longer claimed, so a scan may take the device again once the wait is over.
        std::erase(dev_nodes_, id);
    }
    // Taken only after nodesMutex_ is released: retryLoop() locks nodesMutex_ while holding this
    // one, and the opposite order here could deadlock.
    std::lock_guard lock(retryMutex_);
    ++retryGeneration_;
    retryWake_.notify_all();
}

// Dropping the failure entry lets a device that is plugged in again start from zero attempts. A
// creation under way cannot be halted, so it is marked as unplugged; its thread reads the mark and
// erases the entry.
void DeviceCommunication::forgetNode(const UsbDeviceId& id) {
    std::lock_guard lock(nodesMutex_);
    failures_.erase(id);
    std::erase(dev_nodes_, id);
    if (const auto it = creating_.find(id); it != creating_.end()) it->second = true;
}

// Sleeps until the earliest retry time, a change of retryGeneration_ or the stop, then scans. Each
// wake-up starts the round over, because the failures and their times may have changed.
void DeviceCommunication::retryLoop(std::stop_token stop) {
    std::unique_lock lock(retryMutex_);
    while (!stop.stop_requested()) {
        std::optional<std::chrono::steady_clock::time_point> next;
        {
            std::lock_guard nodes(nodesMutex_);
            // Devices being created or given up wait for no time.
            for (const auto& [id, failure] : failures_) {
                if (failure.nextTry == std::chrono::steady_clock::time_point::max()) continue;
                if (!next || failure.nextTry < *next) next = failure.nextTry;
            }
        }
        // Read with retryMutex_ held, which only the wait releases. A failure noted after the
        // times were read must still raise the counter, so it ends the wait and is not lost.
        const auto seen = retryGeneration_;
        if (!scanRequested_) {
            // Woken by a new failure, a hot-plug event (or the stop): look again.
            if (!next) {
                retryWake_.wait(lock, stop, [&] { return retryGeneration_ != seen; });
                continue;
            }
            if (std::chrono::steady_clock::now() < *next) {
                retryWake_.wait_until(lock, stop, *next, [&] { return retryGeneration_ != seen; });
                continue;
            }
        }
        // Cleared before the scan, not after it: an event that arrives meanwhile sets it again and
        // brings another round.
        scanRequested_ = false;
        // noteFailure() and the plug event lock retryMutex_ themselves. Kept locked, the scan
        // would hold up events, and a failure noted on this thread would deadlock.
        lock.unlock();
        try {
            // The creations run on their own threads: this thread is free for the next event.
            createDevices(scanForNewDevices(), false);
        } catch (const std::exception& e) {
            logger().error("USB rescan failed:", e.what());
        }
        lock.lock();
    }
}

// Returns only when the devices found by this scan have been created or have failed.
void DeviceCommunication::update_usb_devices() { createDevices(scanForNewDevices(), true); }

std::vector<OpenedUsbDevice> DeviceCommunication::scanForNewDevices() {
    // One scan at a time, and none during an unplug, which takes the same mutex; two scans could
    // otherwise claim one device twice.
    std::lock_guard scan(scanMutex_);
    pruneEndedDocks();
    return platform_->_update_usb_devices(*this);
}

// Runs the whole batch on one new thread. The shared flag tells when it is through; with wait set,
// the caller blocks on it.
void DeviceCommunication::createDevices(std::vector<OpenedUsbDevice> opened, bool wait) {
    if (opened.empty()) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(creationsMutex_);
        // Erasing an entry joins its thread. Only those with the flag set go, and they have no
        // device left to create, so this does not hold up the scan.
        std::erase_if(creations_, [](const Creation& c) { return c.done->load(); });
        // The devices of one scan are created in the order the bus lists them, so meters that
        // came together are registered in a steady order; another scan runs beside it.
        creations_.push_back({std::jthread([this, opened = std::move(opened), done] {
                                  for (const auto& device : opened) createAt(device.pipe, device.id);
                                  done->store(true);
                                  done->notify_all();
                              }),
                              done});
    }
    if (wait) done->wait(false);
}

// Settles the outcome of one creation. Whichever way it ends, the entry in creating_ goes; the
// claim in dev_nodes_ stays after a success and is given back by noteFailure() after a failure.
void DeviceCommunication::createAt(const std::shared_ptr<BulkPipe>& pipe, const UsbDeviceId& id) {
    try {
        _Device_Connected(pipe, id);
        std::lock_guard lock(nodesMutex_);
        failures_.erase(id);
        creating_.erase(id);
    } catch (const std::exception& e) {
        if (stopping_) {
            // Its link was closed by the stop, or an answer still to come was cut off.
            logger().info(LogType::connection, "Device " + id.text() + " was not created: the service stops");
            std::lock_guard lock(nodesMutex_);
            creating_.erase(id);
            return;
        }
        // One faulty device does not end the scan; it is tried again after a back-off.
        logger().error("Error initializing device " + id.text() + ": " + e.what());
        // A device pulled out during its creation is expected to fail. Counting that would bring
        // back the failure entry that forgetNode() has just dropped and make the device wait when
        // it returns.
        bool unplugged = false;
        {
            std::lock_guard lock(nodesMutex_);
            if (const auto it = creating_.find(id); it != creating_.end()) {
                unplugged = it->second;
                creating_.erase(it);
            }
        }
        if (!unplugged) noteFailure(id);
    }
}

// Any error on the way, a missing endpoint included, becomes a noted failure and an empty result,
// so the other devices of the scan go on.
std::optional<OpenedUsbDevice> DeviceCommunication::openInterfaceZero(const UsbDeviceId& id) {
    try {
        const auto endpoints = options_.backend->interfaceZeroEndpoints(id);
        claim(id);
        const auto pair = chooseBulkEndpoints(endpoints);
        if (!pair) throw std::runtime_error("interface 0 lacks an OUT or an IN endpoint");
        return OpenedUsbDevice{closable(options_.backend->openPipe(id, pair->out, pair->in)), id};
    } catch (const std::exception& e) {
        logger().error("Error initializing device " + id.text() + ": " + e.what());
        {
            std::lock_guard lock(nodesMutex_);
            // Does nothing if the error came before claim(); noteFailure() then takes back the
            // claim itself, if there was one.
            creating_.erase(id);
        }
        noteFailure(id);
        return std::nullopt;
    }
}

// For a pipe that is open already: wraps it so that stop() can close it, and claims the device.
OpenedUsbDevice DeviceCommunication::take(std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
    auto wrapped = closable(std::move(pipe));
    claim(id);
    return {std::move(wrapped), id};
}

// From here on scans pass over the device. The value false in creating_ means "not unplugged so
// far"; forgetNode() turns it to true.
void DeviceCommunication::claim(const UsbDeviceId& id) {
    std::lock_guard lock(nodesMutex_);
    dev_nodes_.push_back(id);
    creating_[id] = false;
    // Waits for no retry while its creation runs.
    if (const auto it = failures_.find(id); it != failures_.end())
        it->second.nextTry = std::chrono::steady_clock::time_point::max();
}

// Builds the device and hands it on. It throws when the creation failed or the service stops,
// which createAt() handles, and returns normally when there is nothing left to register.
void DeviceCommunication::_Device_Connected(std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
    logger().info(LogType::connection, "Device connected");
    if (!options_.createDevice) throw std::runtime_error("no device factory");
    NewDevice created;
    try {
        created = options_.createDevice(std::move(pipe), id);
    } catch (const std::exception& e) {
        if (!stopping_) logger().error("creating device ", e.what());
        throw;
    }
    // Asked again because the factory may have run for long; a device finished after the stop must
    // not be registered.
    if (stopping_) throw std::runtime_error("the service stops");
    {
        std::lock_guard lock(nodesMutex_);
        const auto it = creating_.find(id);
        // Returns instead of throwing, so createAt() clears the entries and counts no failure. The
        // device just built is dropped here.
        if (it != creating_.end() && it->second) {
            logger().info(LogType::connection, "Device " + id.text() + " was unplugged while it was being created");
            return;
        }
    }
    if (created.dock) {
        auto dock = created.dock;
        {
            // Listed before its polling starts, so an unplug finds the station from its first poll
            // on.
            std::lock_guard lock(docksMutex_);
            docks_.push_back({dock, id});
        }
        // Docked meters carry the station's USB identity, so its unplug removes them.
        dock->newDevicehandler = [this, id](std::shared_ptr<disConnectable> d) { registerAt(d, id); };
        dock->removedDeviceHandler = [this](std::shared_ptr<disConnectable> d) { removedDevice(d); };
        dock->startPeriodicDock();
    } else if (created.meter) {
        logger().info(LogType::connection, "Adding device");
        registerAt(created.meter, id);
    }
}

// The origin is written before the registration, so an unplug right after it can already match the
// meter. A refused device loses its entry again: the key is a bare address, which a later object
// could reuse.
void DeviceCommunication::registerAt(const std::shared_ptr<disConnectable>& d, const UsbDeviceId& id) {
    {
        std::lock_guard lock(originsMutex_);
        origins_[d.get()] = id;
    }
    try {
        addDevice(d);
    } catch (...) {
        std::lock_guard lock(originsMutex_);
        origins_.erase(d.get());
        throw;
    }
}

// Refuses by throwing, so the caller can undo its part. A device without a serial counts as having
// an empty one and is refused as well; a null pointer is ignored.
void DeviceCommunication::addDevice(const std::shared_ptr<disConnectable>& d) {
    if (!d) return;
    if (stopping_) throw std::runtime_error("the service stops");
    const std::string serial = d->meterSerial().value_or("");
    {
        // Held over both the lookup and the insertion: creations of different scans run side by
        // side, and two devices with one serial could otherwise both pass the check.
        std::lock_guard lock(registerMutex_);
        if (!isAcceptableSerial(serial)) {
            logger().error("Refusing device with serial " + logSafe(serial, 48));
            throw std::runtime_error("unacceptable serial");
        }
        if (registry_.contains(SerialKey{serial})) {
            logger().warning("Device " + serial + " is registered already");
            throw std::runtime_error("serial " + serial + " registered already");
        }
        registry_.add_device(d);
    }
    try {
        if (options_.startLoop) options_.startLoop(*d);
    } catch (...) {
        // Never left half registered: out again, and the device is told it is gone.
        registry_.remove_device(d);
        throw;
    }
    const std::string name = options_.displayName ? options_.displayName(*d) : std::string();
    options_.afd->addDevice(serial, name, d);
}

// Undoes registerAt() and addDevice(): registry, download registrar and origin.
void DeviceCommunication::removedDevice(const std::shared_ptr<disConnectable>& device) {
    if (!device) return;
    // Asked before the removal, since the answer decides whether the download registrar is told.
    const bool registered = registry_.contains(*device);
    registry_.remove_device(device);
    if (registered) {
        if (const auto serial = device->meterSerial()) options_.afd->removeDevice(*serial);
    }
    std::lock_guard lock(originsMutex_);
    origins_.erase(device.get());
}

std::vector<std::shared_ptr<disConnectable>> DeviceCommunication::kxDevices() const {
    std::vector<std::shared_ptr<disConnectable>> meters;
    for (const auto& d : registry_.get_devices())
        if (d->meterSerial()) meters.push_back(d);
    return meters;
}

// An empty request means all devices. Otherwise the result follows the order of the registry,
// holds a device once even if several keys match it, and leaves out keys without a match.
std::vector<std::shared_ptr<disConnectable>> DeviceCommunication::parse_devices(
    const std::vector<SerialKey>& requested) const {
    const auto all = registry_.get_devices();
    if (requested.empty()) return all;
    std::vector<std::shared_ptr<disConnectable>> chosen;
    for (const auto& d : all) {
        const bool wanted = std::any_of(requested.begin(), requested.end(),
                                        [&](const SerialKey& key) { return ConnectedDevices::matches(*d, key); });
        if (wanted) chosen.push_back(d);
    }
    return chosen;
}

// Takes out what hangs on the USB devices for which gone is true: first the stations, so they can
// dock nothing new, then the meters registered under the same id.
void DeviceCommunication::removeMetersAt(const std::function<bool(const UsbDeviceId&)>& gone) {
    // A station whose USB device went polls no more: it would only find its link gone, or
    // bring back the meters taken out here.
    std::vector<std::shared_ptr<Dock>> endedDocks;
    {
        std::lock_guard lock(docksMutex_);
        for (const auto& entry : docks_)
            if (gone(entry.id)) endedDocks.push_back(entry.dock);
        std::erase_if(docks_, [&](const DockEntry& entry) { return gone(entry.id); });
    }
    for (const auto& dock : endedDocks) dock->disconnected();
    // Collected first and removed after the lock is released, because removedDevice() locks
    // originsMutex_ itself.
    std::vector<std::shared_ptr<disConnectable>> leaving;
    {
        std::lock_guard lock(originsMutex_);
        for (const auto& d : kxDevices()) {
            const auto it = origins_.find(d.get());
            // A meter without a recorded origin is left in place.
            if (it != origins_.end() && gone(it->second)) leaving.push_back(d);
        }
    }
    for (const auto& d : leaving) removedDevice(d);
}

void DeviceCommunication::pruneEndedDocks() {
    {
        std::lock_guard lock(docksMutex_);
        std::erase_if(docks_, [](const DockEntry& entry) { return entry.dock->stopped(); });
    }
    // Meters that removed themselves leave their origin behind.
    const auto registered = registry_.get_devices();
    std::lock_guard lock(originsMutex_);
    // The keys are only compared as addresses and not followed, since the object behind one may be
    // gone.
    std::erase_if(origins_, [&](const auto& entry) {
        return std::none_of(registered.begin(), registered.end(),
                            [&](const std::shared_ptr<disConnectable>& d) { return d.get() == entry.first; });
    });
}

// Sorts the event by its ids: adapter 0403:6001 leads to a weather station, the configured vendor
// to a scan, and other devices are only logged.
void DeviceCommunication::_on_usb_connect(const std::string& device_id, const UsbAttributes& device_info) {
    logger().warning("USB device connected: model id -  (" + attributesText(device_info) + ")");
    const std::string model = platform_->eventId(attribute(device_info, "ID_MODEL_ID"));
    const std::string vendor = platform_->eventId(attribute(device_info, "ID_VENDOR_ID"));
    (void)device_id;
    if (lower(model) == "6001" && lower(vendor) == "0403") {
        for (const auto& d : registry_.get_devices()) {
            if (dynamic_cast<Meteo*>(d.get())) {
                logger().warning("Trying create new meteo while one exists");
                return;
            }
        }
        createMeteo();
        return;
    }
    if (isMaker(vendor)) {
        // Scanned on the retry thread: this event thread must stay free for unplugs.
        std::lock_guard lock(retryMutex_);
        // Flag and counter change under one lock: the counter ends the wait, and the flag makes
        // the loop scan at once, even if no retry is due.
        scanRequested_ = true;
        ++retryGeneration_;
        retryWake_.notify_all();
    }
}

// Mirrors the connect handler, but does its work on the calling thread.
void DeviceCommunication::_on_usb_disconnect(const std::string& device_id, const UsbAttributes& device_info) {
    logger().info(LogType::connection, "USB device disconnected: model id - (" + attributesText(device_info) + ")");
    const std::string model = platform_->eventId(attribute(device_info, "ID_MODEL_ID"));
    const std::string vendor = platform_->eventId(attribute(device_info, "ID_VENDOR_ID"));
    if (lower(model) == "6001" && lower(vendor) == "0403") {
        for (const auto& d : registry_.get_devices()) {
            auto* meteo = dynamic_cast<Meteo*>(d.get());
            // Another FTDI adapter going does not end the station.
            if (meteo && meteo->usesAdapter(device_id)) registry_.remove_device(d);
        }
        return;
    }
    if (!isMaker(vendor)) return;
    try {
        // Waits for a running scan to end, so devices are not claimed while the platform works out
        // which of them went.
        std::lock_guard scan(scanMutex_);
        platform_->_usb_disconnect(*this, device_id);
        pruneEndedDocks();
    } catch (const std::exception& e) {
        logger().error("USB removal failed:", e.what());
    }
}

}  // namespace orva
