#pragma once
// The command set of one meter: one method per meter command the system uses.
//
// Every public method runs under the error guard: any failure except Disconnected is logged as
// "Exception in method '<name>': <text>" and the caller gets the empty result (std::nullopt, or
// false for actions). Actions that change the meter return true only when the meter took them.
// Model command sets derive from this class and override the protected *Impl hooks only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/logger.hpp"
#include "link/bytes.hpp"
#include "link/clock.hpp"
#include "link/connection_interface.hpp"
#include "link/device_file_interface.hpp"
#include "link/exceptions.hpp"
#include "link/log_enabler.hpp"

namespace orva {

struct CurrentFileData {
    std::string file_name;
    std::string size;
    std::string file_address;
    std::string folder_offset;
    bool operator==(const CurrentFileData&) const = default;
};

struct FirstPacket {
    long long commandposition = -1;
    // The announced count, or the header's last field as text when it is not a number.
    std::variant<long long, std::string> incoming_bytes;
};

// The meter's clock as it reports it, without a time zone.
struct MeterDateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const MeterDateTime&) const = default;
};

struct SpectrumRead {
    std::vector<double> values;        // in reply order, raw / 100
    std::optional<double> separation;  // none when that query failed
    std::optional<bool> fft;           // none when that query failed
};

// Finds the folder that holds the file at `path` below `startFolder`; none for the top folder.
// Throws when the tree cannot be read or the path is not in it. Given by the meter file system.
using FolderLocator = std::function<std::optional<std::string>(DeviceFileInterface& meter, std::int64_t startFolder,
                                                               const std::string& path)>;

// The code letters of the vibration results for a type code (the measurement layer's model maps).
using VibrationLetterSource = std::function<std::vector<std::string>(const std::string& type)>;

namespace detail {
template <class T>
struct Guarded {
    using type = std::optional<T>;
};
template <class U>
struct Guarded<std::optional<U>> {
    using type = std::optional<U>;
};
template <>
struct Guarded<void> {
    using type = bool;
};
template <>
struct Guarded<bool> {
    using type = std::optional<bool>;
};
}  // namespace detail

class connectionHelper : public DeviceFileInterface {
public:
    static constexpr int kSerialTries = 10;
    static const std::vector<std::string>& defaultVibrationLetters();

    // Reads the serial through the guard; `serial()` is none when that failed.
    explicit connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface,
                              std::shared_ptr<LogEnabler> logController = LogEnabler::shared(),
                              SleepFn sleep = realSleep());
    ~connectionHelper() override = default;
    connectionHelper(const connectionHelper&) = delete;
    connectionHelper& operator=(const connectionHelper&) = delete;

    // --- fields ---
    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return conn_; }
    const std::shared_ptr<LogEnabler>& logCondition() const { return log_; }
    const std::optional<std::string>& serial() const { return serial_; }
    std::string type() const;
    // Set by the command-set factory so model-specific requests (vibration letters) fit the meter.
    void setType(std::string type);
    void setVibrationLetterSource(VibrationLetterSource source);
    void setSleep(SleepFn sleep) { sleep_ = std::move(sleep); }
    // Held by everyone who switches the meter's working folder (deletion, setup as file,
    // reading the size of a recording file), so they never change it under each other.
    std::mutex& folderMutex() { return folderMutex_; }

    void clear_queue();

    // --- queries (one exchange each) ---
    std::optional<std::string> get_serial() override;
    std::optional<long long> getMemorySize();
    std::optional<long long> getFreeMemory();
    std::optional<std::string> getDeviceName();
    std::optional<long long> getBattery();
    std::optional<std::string> getFirmware();
    std::optional<std::string> getIntegrationPeriod();
    std::optional<std::string> getSpectrumType();
    std::optional<std::string> getValues();
    std::optional<std::string> getAveragedValues();
    std::optional<std::string> getGeneralValues();
    std::optional<std::vector<std::string>> getWorkingDisk();
    std::optional<std::vector<std::string>> getSetupDisk();
    std::optional<std::string> read_current_WavName();
    std::optional<std::string> read_current_KXLName();
    // True when the meter made the setup active; false when it refused or the name was unsafe.
    bool applySetup(const std::string& setupName = "SETTINGS");
    std::optional<bool> changeWorkingFolder(const std::string& folderAddress, const std::string& diskAddress = "0");
    std::optional<bool> isSpectrumInResponse(const Bytes& data);
    std::optional<bool> isSpectrumFFT();
    std::optional<double> getFFTSeparation();
    std::optional<bool> isInVibrationsMode();
    std::optional<std::vector<int>> get_rolling_times();

    // --- measurement control, status, clock, vibrations ---
    // Writes the start (or stop) command twice and reads no reply, as the meters expect: true
    // when both writes went out. A meter that ignores the command is seen at the next status poll.
    bool set_measurement_active(bool turn_on = true);
    std::optional<std::string> get_status();
    std::optional<MeterDateTime> getDeviceTime();
    std::optional<std::string> readVibrations();

    // --- spectrum ---
    std::optional<SpectrumRead> read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                              const std::string& command = "#3,A?;");
    std::optional<std::vector<double>> _read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                                      const std::string& command = "#3,A?;");

    // --- setups ---
    std::optional<Bytes> loadSetup();
    // True when the meter accepted the setup file (header included in `setupBytes`).
    bool writeSetup(const Bytes& setupBytes, bool overwrite);
    std::optional<Bytes> prepareSetupBytes(const Bytes& setupBytes);
    bool _writeSetup(const Bytes& setupBytes, const std::string& setupCommand);

    // --- transfers and file system ---
    static std::string construct_load_file_command(std::int64_t file_address, std::int64_t size,
                                                   std::int64_t current_size);
    static std::string fat_command(std::int64_t offset, std::int64_t address);
    // Asks whether the meter is still recording into the file at `file_address`; the reply's
    // last field is "0" while it is (fileIsCurrent).
    static std::string file_state_command(std::int64_t file_address);
    static bool fileIsCurrent(const std::string& stateReply);
    std::optional<Bytes> _download_part(const std::string& command);
    std::optional<std::uint32_t> read_fat_size(std::int64_t offset);
    std::optional<Bytes> readFolderData(std::int64_t folderAddress, std::int64_t offset, std::int64_t length) override;
    std::optional<CurrentFileData> read_current_file_data(bool isWav = false);
    // True when the meter confirmed the deletion; false when it refused or the call failed.
    bool deleteFile(const std::string& path, const FolderLocator& locator);
    std::optional<Bytes> _download_available(const std::string& command);
    static FirstPacket parse_first(const Bytes& data);

protected:
    // Runs `f` under the error guard with the method name `name`.
    template <class F>
    auto guard(const char* name, F&& f) -> typename detail::Guarded<std::invoke_result_t<F>>::type;

    // Hooks of the model command sets (run under the guard of their public method).
    virtual std::string getValuesImpl();
    virtual bool isSpectrumFFTImpl() { return false; }
    virtual double getFFTSeparationImpl() { return 0.0; }
    virtual bool isInVibrationsModeImpl() { return false; }
    virtual std::vector<int> get_rolling_timesImpl() { return {}; }
    virtual bool isSpectrumInResponseImpl(const Bytes& data);
    virtual SpectrumRead read_spectrumImpl(bool add_to_Log, int timeout, const std::string& command);
    virtual bool writeSetupImpl(const Bytes& setupBytes, bool overwrite);

    // One exchange through read_singleStr of the meter's connection.
    std::string single(const std::string& command, int timeout = ConnectionInterface::kSingleTimeoutMs);
    // The counted payload of `command`, cut at the announced count. Runs inside a transaction.
    Bytes readCounted(const std::string& command, int timeoutMs, bool pauseLogging, bool zeroIsError);
    void sleep(std::chrono::milliseconds d) { sleep_(d); }

    static std::string dropEnds(const std::string& text, std::size_t start, std::size_t end);
    static long long toInteger(const std::string& text);
    // The protocol marks a refused action by "?" before the closing ";".
    static bool refusedReply(const std::string& reply);

private:
    std::shared_ptr<ConnectionInterface> conn_;
    std::shared_ptr<LogEnabler> log_;
    SleepFn sleep_;
    std::optional<std::string> serial_;
    mutable std::mutex typeMutex_;
    std::string type_;
    VibrationLetterSource vibrationLetters_;
    std::mutex folderMutex_;
};

template <class F>
auto connectionHelper::guard(const char* name, F&& f) -> typename detail::Guarded<std::invoke_result_t<F>>::type {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return true;
        } else {
            return f();
        }
    } catch (const Disconnected&) {
        throw;
    } catch (const std::exception& e) {
        logger().error(std::string("Exception in method '") + name + "': " + e.what());
    }
    if constexpr (std::is_void_v<R>) {
        return false;
    } else {
        return std::nullopt;
    }
}

}  // namespace orva
