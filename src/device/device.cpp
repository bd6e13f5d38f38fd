/*
 * Runs one meter from first contact to teardown. The constructor reads the serial over a temporary
 * command set, then builds the identity record and the model's own command set. startLoop()
 * launches a thread that polls about once a second and hands the answers to the sink. When the
 * link is lost or the registry drops the meter, disconnected() lets one caller through, tells the
 * loop to end and leaves the registry. destroyEvent_ stops the loop, and loopEnded_ tells
 * joinLoop() that it has finished; both are waited on through waitMutex_ and waitCv_.
 */
#include "device/device.hpp"

#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "device/connected_devices.hpp"
#include "device/connection_factory.hpp"
#include "device/maker_file.hpp"
#include "device/meter_models.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {

// Rounds to `decimals` places; an exact half goes to the even neighbour.
double roundHalfEven(double value, int decimals) {
    // nearbyint() follows the thread's rounding mode, so the mode is set for this one call and
    // then restored. For one decimal, 0.25 becomes 2.5, then 2, then 0.2.
    const double scale = std::pow(10.0, decimals);
    const int old = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value * scale) / scale;
    std::fesetround(old);
    return r;
}

// A required answer of the status read; none ends the read.
template <class T>
T required(std::optional<T> answer, const char* what) {
    if (!answer) throw MeterError(std::string("Could not read the ") + what);
    return std::move(*answer);
}

std::optional<long long> parseInteger(const std::string& text) {
    long long v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up: "12a", " 12" and "+12" all give no value, as does a number
    // beyond long long.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// A code that is a decimal integer but no known type is "unknown type"; any other text is no
// answer at all.
std::string spectrumTypeText(const std::string& code) {
    const auto n = parseInteger(code);
    if (!n) throw MeterError("Could not read the spectrum type");
    return spectrumTypeName(*n).value_or("unknown type");
}

// "0", or digits followed by s, m or h.
long long integrationSeconds(const std::string& period) {
    if (period == "0") return 0;
    const char unit = period.empty() ? '\0' : period.back();
    const long long factor = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    // "5m" is split into 5 and 60 and gives 300. A missing or unknown unit leaves factor 0 and n
    // empty, and !n below then short-circuits before the division by factor.
    const auto n = factor ? parseInteger(period.substr(0, period.size() - 1)) : std::nullopt;
    constexpr long long most = std::numeric_limits<long long>::max();
    if (!n || *n > most / factor || *n < -most / factor) throw MeterError("Could not read the integration period");
    return *n * factor;
}

}  // namespace

Device::Device(std::shared_ptr<ConnectionInterface> transport, std::string type_, std::string subType,
               bool connectOrvanet, DeviceEnvironment environment)
    : type(std::move(type_)), shouldConnectOrvanet(connectOrvanet), env_(std::move(environment)) {
    if (!env_.sink) throw MeterError("a device needs a measurement sink");
    // Filled in once, so later code calls env_.sleep unchecked; now and loopSleep stay optional
    // and are tested at each use.
    if (!env_.sleep) env_.sleep = realSleep();
    const SubtypeMap& map = env_.subtypeMap ? *env_.subtypeMap : SubtypeMap::instance();

    // A base command set over a wrapper with the default names serves until the model is known.
    auto defaultConnection =
        connectionFactory::getDefaultConnection(std::make_shared<LoggingConnection>(transport), env_.sleep);
    // An empty answer counts as none. With three tries there are two pauses of a second, since the
    // last failure throws before it would sleep.
    for (int attempt = 1; serial.empty(); ++attempt) {
        try {
            serial = defaultConnection->get_serial().value_or("");
        } catch (const Disconnected&) {
            throw;  // the meter has gone: no serial will ever come
        }
        if (!serial.empty()) break;
        if (attempt >= kSerialTries) {
            logger().error("Error initializing device " + serial + " of type " + type + ": no serial");
            throw MeterError("Error initializing device of type " + type + ": no serial");
        }
        env_.sleep(std::chrono::seconds(1));
    }
    subtype = std::move(subType);
    logController_ = std::make_shared<LogEnabler>();
    info_ = DeviceInfo::identity(serial, type, subtype, map);
    // The same transport gets a second wrapper, now given the serial and type. It shares
    // logController_ with the command set, so one switch serves both.
    loggingConnection_ = std::make_shared<LoggingConnection>(transport, serial, type, logController_);
    connection_ = connectionFactory::createConnection(type, loggingConnection_, logController_, env_.sleep,
                                                      env_.vibrationLetters);
    hashedSerial = info_.hashedSerial;
    logger().info(LogType::general, "Device " + serial + " initialized");
}

Device::~Device() {
    destroyEvent_.store(true);
    waitCv_.notify_all();
    if (loopThread_.joinable()) {
        loopThread_.request_stop();
        // The last owner may be the loop thread itself (it let go of the registry's entry).
        if (loopThread_.get_id() == std::this_thread::get_id()) {
            // The loop function has already returned by then, as the captured pointer goes only
            // with the thread's callable; a thread that joined itself would deadlock or throw.
            loopThread_.detach();
        } else {
            loopThread_.join();
        }
    }
}

bool Device::equalsSerial(long long number) const {
    const auto v = parseInteger(serial);
    return v && *v == number;
}

std::string Device::toString() const { return "type: " + type + " serial: " + serial; }

std::chrono::steady_clock::time_point Device::now() const {
    return env_.now ? env_.now() : std::chrono::steady_clock::now();
}

void Device::loopSleep(std::chrono::steady_clock::duration d) {
    if (env_.loopSleep) {
        env_.loopSleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return;
    }
    if (d <= std::chrono::steady_clock::duration::zero()) return;
    std::unique_lock lock(waitMutex_);
    waitCv_.wait_for(lock, d, [&] { return destroyEvent_.load(); });
}

bool Device::orvanetConnected() const {
    std::lock_guard lock(orvanetMutex_);
    return orvanetConnection_ && orvanetConnection_->isConnected();
}

void Device::startLoop() {
    logger().info(LogType::general, "Starting loop for device " + serial);
    // exchange() lets exactly one call see false, so two racing calls cannot start two threads.
    const bool first = !loopStarted_.exchange(true);
    // Only a registered meter touches its store entry: a refused copy with the same serial
    // never reaches this point.
    if (first) env_.sink->placeholder(info_);
    env_.sink->deviceConnected(serial);
    if (!first) return;
    const bool setting = env_.orvanetSetting ? env_.orvanetSetting() : true;
    const bool modelAllowed = meterModel(type).cloud != CloudHost::none;
    if (setting && shouldConnectOrvanet && modelAllowed && env_.cloudLink) {
        // The link is made without the lock, so a slow factory does not hold up
        // orvanetConnected().
        auto link = env_.cloudLink(connection_, serial, type);
        std::lock_guard lock(orvanetMutex_);
        orvanetConnection_ = std::move(link);
    }
    connection_->set_measurement_active(true);
    // The thread holds the device while it runs, so a device dropped by the registry meanwhile
    // stays valid until its loop has seen the end.
    loopThread_ =
        std::jthread([this, self = weak_from_this().lock()](std::stop_token stop) { Device_Default_Loop(stop); });
}

void Device::disconnected() {
    bool expected = true;
    // The exchange passes the first caller only. remove_device() below calls disconnected() again,
    // and that nested call ends here instead of recursing.
    if (!isConnected.compare_exchange_strong(expected, false)) return;
    logger().warning(toString(), " Device object is beeing destroyed");
    // A failing marker is only logged, because the loop must still stop and the link still close.
    try {
        env_.sink->disconnectedMarker(info_);
    } catch (const std::exception& e) {
        logger().error("disconnect marker of", serial, "failed:", e.what());
    }
    destroyEvent_.store(true);
    waitCv_.notify_all();
    std::unique_ptr<CloudLink> link;
    {
        std::lock_guard lock(orvanetMutex_);
        // Moved out under the lock and closed after it, so close() can take its time, or lead to a
        // call of orvanetConnected(), without a deadlock.
        link = std::move(orvanetConnection_);
    }
    if (link) link->close();
    // Empty when no shared_ptr owns the device, and the removal is then skipped. Otherwise self
    // keeps the object alive while the registry drops its entry.
    if (auto self = weak_from_this().lock()) {
        ConnectedDevices& registry = env_.registry ? *env_.registry : ConnectedDevices::instance();
        registry.remove_device(self);
    }
}

void Device::Device_Default_Loop(std::stop_token stop) {
    const auto interval = std::chrono::seconds(1);
    try {
        while (!destroyEvent_.load() && !stop.stop_requested()) {
            auto next_run = now() + interval;
            try {
                Device_loop_step();
                auto sleepTime = next_run - now();
                // A step of 2.3 s leaves -1.3 s: two empty seconds bring that to 0.7 s, so the
                // next poll starts at 3.0 s and the sink has had one call for each second.
                while (sleepTime < std::chrono::steady_clock::duration::zero()) {
                    env_.sink->emptySecond(serial);
                    sleepTime += interval;
                }
                loopSleep(sleepTime);
            } catch (const Disconnected&) {
                // Also for a meter that the hot-plug removal tore down first; not for the links
                // that the stop closes, since no meter went.
                if (!(env_.serviceStopping && env_.serviceStopping())) logger().error("device loop disconnected");
                disconnected();
            } catch (const std::exception& e) {
                logger().error("Error device loop ", toString());
                logger().error(e.what());
                loopSleep(std::chrono::milliseconds(500));
            }
        }
        logger().info(LogType::general, "Device " + serial + " loop stopped");
    } catch (...) {
        // Last resort: a loop that cannot go on must not leave the meter looking alive.
        try {
            logger().error("device loop of", serial, "ended by an unexpected error");
        } catch (...) {
        }
        try {
            disconnected();
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(waitMutex_);
        // Set under waitMutex_, so it cannot fall between the check and the wait in joinLoop() and
        // lose the wake-up.
        loopEnded_.store(true);
    }
    waitCv_.notify_all();
}

bool Device::joinLoop(std::chrono::milliseconds timeout) {
    // Without a thread nothing would set loopEnded_, and the wait would use up the full timeout.
    if (!loopStarted_.load()) return true;
    std::unique_lock lock(waitMutex_);
    return waitCv_.wait_for(lock, timeout, [&] { return loopEnded_.load(); });
}

void Device::Device_loop_step() {
    PollAnswers a;
    a.status = connection_->get_status();
    a.spectrum = connection_->read_spectrum();
    a.spectrumtype = connection_->getSpectrumType();
    const auto vib = connection_->isInVibrationsMode();
    // A failed mode read counts as normal mode, so getValues() is used.
    a.vibration = vib && *vib;
    a.values = a.vibration ? connection_->readVibrations() : connection_->getValues();
    a.averaged = connection_->getAveragedValues();
    a.general = connection_->getGeneralValues();
    a.rollingtimes = connection_->get_rolling_times().value_or(std::vector<int>{});
    // Standard exceptions from the sink stop here, so a poll that cannot be parsed does not cause
    // the loop's error pause. Errors from the exchanges above are not caught and reach
    // Device_Default_Loop().
    try {
        env_.sink->poll(info_, a);
        logger().info(LogType::readWrite, "parse success");
    } catch (const std::exception& e) {
        logger().warning("Parse fail");
        logger().error(e.what());
    }
}

// --- setups ---

bool Device::checkSetupCompatibility(const Bytes& setupBytes) const {
    const auto deviceCode = setupFile::deviceCodeOf(setupBytes);
    // Too short is an error, not a mismatch: writeSetup() then throws before it touches the
    // measurement.
    if (!deviceCode) throw MeterError("setup file too short to hold a device code");
    const unsigned code = *deviceCode;
    const std::string text = std::to_string(code);
    const auto accepted = acceptedSetupCodes(type);
    if (std::find(accepted.begin(), accepted.end(), text) != accepted.end()) return true;
    logger().warning("The setup file is not compatible with the device " + text);
    return false;
}

SetupUploadResult Device::writeSetup(const Bytes& setupBytes, bool overWrite) {
    // Checked first so that an unsuitable file leaves a running measurement alone.
    if (!checkSetupCompatibility(setupBytes)) return SetupUploadResult::incompatible;
    connection_->set_measurement_active(false);
    env_.sleep(std::chrono::seconds(2));
    return connection_->writeSetup(setupBytes, overWrite) ? SetupUploadResult::uploaded : SetupUploadResult::failed;
}

// --- status record ---

nlohmann::ordered_json Device::get_device_status() {
    long long memorySize = 0;
    std::string firmware, deviceName;
    {
        // The lock covers just the copying, not the exchanges with the meter. Two calls at once
        // may both ask for a value; the first one stored stays.
        std::lock_guard lock(cacheMutex_);
        memorySize = memorySize_;
        firmware = firmware_;
        deviceName = deviceName_;
    }
    // Memory size, free memory, spectrum type and integration period are required: the first of
    // them that fails or does not parse ends the read. A record of nulls would call a silent meter
    // "ok", and each further exchange would wait out its own time-out.
    if (memorySize == 0) memorySize = required(connection_->getMemorySize(), "memory size");
    // Also guards the division for memoryFree below.
    if (memorySize <= 0) throw MeterError("Could not read the memory size");
    // A failed read stays empty and is not cached, so the next call asks again.
    if (firmware.empty()) firmware = connection_->getFirmware().value_or("");
    if (deviceName.empty()) deviceName = connection_->getDeviceName().value_or("");
    {
        std::lock_guard lock(cacheMutex_);
        if (memorySize_ == 0) memorySize_ = memorySize;
        if (firmware_.empty()) firmware_ = firmware;
        if (deviceName_.empty()) deviceName_ = deviceName;
    }
    const long long freeMemory = required(connection_->getFreeMemory(), "free memory");
    const auto state = connection_->get_status();
    const std::string typeName = spectrumTypeText(required(connection_->getSpectrumType(), "spectrum type"));
    const long long intPeriod = integrationSeconds(required(connection_->getIntegrationPeriod(), "integration period"));

    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the record.
    nlohmann::ordered_json r;
    r["serial"] = info_.serial;
    r["type"] = info_.name;
    r["deviceName"] = deviceName.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(deviceName);
    r["firmware"] = firmware.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(firmware);
    const auto battery = connection_->getBattery();
    r["battery"] = battery ? nlohmann::ordered_json(*battery) : nlohmann::ordered_json(nullptr);
    // A size of 1000000 gives 488.28125 and is stored as 488.3.
    r["memorySize"] = roundHalfEven(static_cast<double>(memorySize) / 2.0 / 1024.0, 1);
    // Percent of the size: 524288 free of 4194304 is 12.5, a half that goes to the even 12.
    r["memoryFree"] = static_cast<long long>(
        roundHalfEven(static_cast<double>(freeMemory) / static_cast<double>(memorySize) * 100.0, 0));
    r["measurementStatus"] = state == std::optional<std::string>("1") ? "start" : "stopped";
    r["measurementType"] = typeName;
    r["intPeriod"] = intPeriod;
    r["orvanet"] = orvanetConnected();
    r["status"] = "ok";
    return r;
}

}  // namespace orva
