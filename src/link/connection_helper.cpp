/*
 * Turns short text exchanges with a meter into typed values and yes-or-no results. A query usually
 * sends its command through single, strips the echoed prefix and the closing semicolon with
 * dropEnds, and converts numbers with toInteger; an ordinary exception on the way ends in guard,
 * which hands back an empty result. Model-dependent answers come from the Impl hooks, called
 * inside that same guard. Construction stores the connection, log and sleep function before it
 * asks for the serial, because that query already uses them. The type code and the vibration
 * letter source share typeMutex_, and readVibrations reads both under it.
 */
#include "link/connection_helper.hpp"

#include <charconv>

#include "core/text.hpp"
#include "link/meter_text.hpp"

namespace orva {

const std::vector<std::string>& connectionHelper::defaultVibrationLetters() {
    static const std::vector<std::string> letters{"R", "P", "M", "Q", "O"};
    return letters;
}

// A null log controller is replaced by the shared one and an empty sleep function by the real one.
// The connection has no such default and must be valid, since the body already talks to the meter.
connectionHelper::connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface,
                                   std::shared_ptr<LogEnabler> logController, SleepFn sleep)
    : conn_(std::move(connectionInterface)),
      log_(logController ? std::move(logController) : LogEnabler::shared()),
      sleep_(sleep ? std::move(sleep) : realSleep()) {
    // In a constructor the virtual call resolves to this class's get_serial, so an override in a
    // derived class is not used here. A meter that keeps withholding its serial delays
    // construction by nine one-second waits plus the exchanges, and Disconnected leaves the
    // constructor as an exception.
    serial_ = get_serial();
}

std::string connectionHelper::type() const {
    std::lock_guard lock(typeMutex_);
    return type_;
}

void connectionHelper::setType(std::string type) {
    std::lock_guard lock(typeMutex_);
    type_ = std::move(type);
}

void connectionHelper::setVibrationLetterSource(VibrationLetterSource source) {
    std::lock_guard lock(typeMutex_);
    vibrationLetters_ = std::move(source);
}

void connectionHelper::clear_queue() {
    guard("clear_queue", [&] { conn_->clear_queue(); });
}

// --- helpers ---

std::string connectionHelper::single(const std::string& command, int timeout) {
    return conn_->read_singleStr(command, true, timeout);
}

// Cuts start characters from the front and end characters from the back: "#1,N123;" with 4 and 1
// gives "123". The size check comes first because the unsigned subtraction below would wrap on a
// short reply.
std::string connectionHelper::dropEnds(const std::string& text, std::size_t start, std::size_t end) {
    if (text.size() <= start + end) return {};
    return text.substr(start, text.size() - start - end);
}

// Strict parse of a whole field: surrounding blanks and a leading plus are skipped, then every
// remaining character must belong to the number. " 42\r\n" gives 42, while an empty field, "12a"
// or a value beyond long long throws, which guard turns into an empty result.
long long connectionHelper::toInteger(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
    if (b < e && text[b] == '+') ++b;
    long long value = 0;
    const char* first = text.data() + b;
    const char* last = text.data() + e;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (b == e || ec != std::errc() || ptr != last) {
        throw MeterError("invalid literal for int() with base 10: '" + text + "'");
    }
    return value;
}

// --- queries ---

std::optional<std::string> connectionHelper::get_serial() {
    // Makes up to ten attempts with a second between them. A reply with the wrong prefix is taken
    // as a leftover of another exchange, so the queue is cleared before the next try; a "?" in
    // place of the serial just means asking again. An exception from the exchange itself ends the
    // loop at once.
    return guard("get_serial", [&]() -> std::string {
        for (int attempt = 1;; ++attempt) {
            const std::string reply = single("#1,N?;");
            if (reply.rfind("#1,N", 0) == 0) {
                std::string value = dropEnds(reply, 4, 1);
                if (value != "?") return value;
            } else {
                clear_queue();
            }
            // Bounded: a meter that never tells its serial must not hold the caller for ever.
            if (attempt >= kSerialTries) throw MeterError("serial not available");
            sleep(std::chrono::seconds(1));
        }
    });
}

std::optional<long long> connectionHelper::getMemorySize() {
    // Six characters go from the front because the field follows a comma: "#7,NS,1024;" becomes
    // "1024". Replies such as "#1,N123;" carry no such comma and lose four.
    return guard("getMemorySize", [&] { return toInteger(dropEnds(single("#7,NS;"), 6, 1)); });
}

std::optional<long long> connectionHelper::getFreeMemory() {
    return guard("getFreeMemory", [&] { return toInteger(dropEnds(single("#7,NF;"), 6, 1)); });
}

std::optional<std::string> connectionHelper::getDeviceName() {
    return guard("getDeviceName", [&] { return dropEnds(single("#7,UN;"), 6, 1); });
}

std::optional<long long> connectionHelper::getBattery() {
    // Only the first field counts: "#7,BS,85,1;" is cut to "85,1" and yields 85.
    return guard("getBattery", [&] { return toInteger(splitText(dropEnds(single("#7,BS;"), 6, 1), ',')[0]); });
}

std::optional<std::string> connectionHelper::getFirmware() {
    return guard("getFirmware", [&] { return dropEnds(single("#1,W?;"), 4, 1); });
}

std::optional<std::string> connectionHelper::getIntegrationPeriod() {
    return guard("getIntegrationPeriod", [&] { return dropEnds(single("#1,D?;"), 4, 1); });
}

std::optional<std::string> connectionHelper::getSpectrumType() {
    return guard("getSpectrumType", [&] { return dropEnds(single("#1,M?;"), 4, 1); });
}

std::string connectionHelper::getValuesImpl() { return single("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;"); }

std::optional<std::string> connectionHelper::getValues() {
    return guard("getValues", [&] { return getValuesImpl(); });
}

std::optional<std::string> connectionHelper::getAveragedValues() {
    return guard("getAveragedValues", [&] { return single("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;"); });
}

std::optional<std::string> connectionHelper::getGeneralValues() {
    return guard("getGeneralValues", [&] { return single("#1;"); });
}

namespace {
// Picks the fields at index 2 and 3. A shorter reply gives a shorter list instead of an error, so
// callers must check the size before they index it, as deleteFile does.
std::vector<std::string> thirdAndFourth(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < 4 && i < parts.size(); ++i) out.push_back(parts[i]);
    return out;
}
}  // namespace

std::optional<std::vector<std::string>> connectionHelper::getWorkingDisk() {
    return guard("getWorkingDisk", [&] { return thirdAndFourth(splitText(single("#D,d,?;"), ',')); });
}

std::optional<std::vector<std::string>> connectionHelper::getSetupDisk() {
    return guard("getSetupDisk", [&] { return thirdAndFourth(splitText(single("#D,s,?;"), ',')); });
}

std::optional<std::string> connectionHelper::read_current_WavName() {
    return guard("read_current_WavName", [&]() -> std::optional<std::string> {
        const std::string reply = single("#7,LW;");
        // A bare echo means there is no current name. This empty result is not logged, unlike one
        // that comes from a failure.
        if (reply == "#7,LW;") return std::nullopt;
        return dropEnds(reply, 6, 1) + ".WAV";
    });
}

std::optional<std::string> connectionHelper::read_current_KXLName() {
    return guard("read_current_KXLName", [&]() -> std::optional<std::string> {
        const std::string reply = single("#7,LB;");
        if (reply == "#7,LB;") return std::nullopt;
        return dropEnds(reply, 6, 1) + ".KXL";
    });
}

bool connectionHelper::refusedReply(const std::string& reply) {
    return reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "?;") == 0;
}

bool connectionHelper::applySetup(const std::string& setupName) {
    return guard("applySetup",
                 [&] {
                     // The name becomes part of the command text, so it is checked before anything
                     // is sent.
                     requireSafeCommandText(setupName, "setup name");
                     const std::string reply = single("#7,LS," + setupName + ";", 20000);
                     if (refusedReply(reply)) {
                         logger().warning("meter refused setup", setupName);
                         return false;
                     }
                     return true;
                 })
        .value_or(false);
}

std::optional<bool> connectionHelper::changeWorkingFolder(const std::string& folderAddress,
                                                          const std::string& diskAddress) {
    return guard("changeWorkingFolder", [&] {
        requireSafeCommandText(folderAddress, "folder address");
        requireSafeCommandText(diskAddress, "disk address");
        const std::string reply = single("#D,d," + diskAddress + "," + folderAddress + ";", 5000);
        // Three outcomes: true for the plain echo, false for an explicit refusal, and an empty
        // result for any other reply, by way of the exception and guard.
        if (reply == "#D,d;") return true;
        if (reply == "#D,d,?;") return false;
        throw MeterError("unexpected response");
    });
}

bool connectionHelper::isSpectrumInResponseImpl(const Bytes& data) {
    // The fourth byte decides, so at least four are needed. _read_spectrum takes true to mean that
    // the reply holds no spectrum and stops reading.
    if (data.size() < 4) throw MeterError("index out of range");
    return data[3] == 0x20 || data[3] == 0x00;
}

std::optional<bool> connectionHelper::isSpectrumInResponse(const Bytes& data) {
    return guard("isSpectrumInResponse", [&] { return isSpectrumInResponseImpl(data); });
}

std::optional<bool> connectionHelper::isSpectrumFFT() {
    return guard("isSpectrumFFT", [&] { return isSpectrumFFTImpl(); });
}

std::optional<double> connectionHelper::getFFTSeparation() {
    return guard("getFFTSeparation", [&] { return getFFTSeparationImpl(); });
}

std::optional<bool> connectionHelper::isInVibrationsMode() {
    return guard("isInVibrationsMode", [&] { return isInVibrationsModeImpl(); });
}

std::optional<std::vector<int>> connectionHelper::get_rolling_times() {
    return guard("get_rolling_times", [&] { return get_rolling_timesImpl(); });
}

// --- measurement control, status, clock, vibrations ---

bool connectionHelper::set_measurement_active(bool turn_on) {
    return guard("set_measurement_active", [&] {
        const std::string command = turn_on ? "#1,S1;" : "#1,S0;";
        TransactionGuard tx(*conn_);
        // Both writes belong to one transaction, and end() is reached only when neither has
        // thrown.
        conn_->write(command, conn_->defaultTimeout());
        conn_->write(command, conn_->defaultTimeout());
        tx.end();
    });
}

std::optional<std::string> connectionHelper::get_status() {
    return guard("get_status", [&]() -> std::string {
        const std::string reply = single("#1,S?;");
        // A "?" just before the last character is reported as status "0"; otherwise "#1,S1;" gives
        // "1".
        if (reply.size() >= 2 && reply[reply.size() - 2] == '?') return "0";
        return dropEnds(reply, 4, 1);
    });
}

namespace {
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

std::optional<MeterDateTime> connectionHelper::getDeviceTime() {
    return guard("getDeviceTime", [&] {
        // Expects eight fields, as in "#7,RT,14,05,30,29,2,2024;": two of echo, then hour, minute,
        // second, day, month and year. The closing semicolon sticks to the year and has to go
        // before toInteger sees it.
        const auto parts = splitText(single("#7,RT;"), ',');
        if (parts.size() != 8) throw MeterError("unexpected clock reply");
        std::string last = parts[7];
        if (last.empty() || last.back() != ';') throw MeterError("unexpected clock reply");
        last.pop_back();
        MeterDateTime t;
        t.hour = static_cast<int>(toInteger(parts[2]));
        t.minute = static_cast<int>(toInteger(parts[3]));
        t.second = static_cast<int>(toInteger(parts[4]));
        t.day = static_cast<int>(toInteger(parts[5]));
        t.month = static_cast<int>(toInteger(parts[6]));
        t.year = static_cast<int>(toInteger(last));
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The month range is tested before the day so that days[] is never indexed outside 0 to
        // 11. For February 2024 the limit is 28 + 1, so day 29 passes; in 2023 it is rejected.
        const bool valid = t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                           t.day <= days[t.month - 1] + ((t.month == 2 && isLeap(t.year)) ? 1 : 0) && t.hour >= 0 &&
                           t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60;
        if (!valid) throw MeterError("invalid meter date and time");
        return t;
    });
}

std::optional<std::string> connectionHelper::readVibrations() {
    // Asked before the guard below, since this query has a guard of its own. A failed query and a
    // meter in another mode both give an empty result, and no vibration command is sent.
    const auto vib = isInVibrationsMode();
    if (!vib || !*vib) return std::nullopt;
    return guard("readVibrations", [&] {
        std::vector<std::string> letters;
        {
            std::lock_guard lock(typeMutex_);
            // The source runs while typeMutex_ is held, so it must not call type(), setType() or
            // setVibrationLetterSource() on this object: the mutex is not recursive.
            letters = vibrationLetters_ ? vibrationLetters_(type_) : defaultVibrationLetters();
        }
        if (letters.empty()) letters = defaultVibrationLetters();
        // The default letters build "#2,R,P,M,Q,O,?;". The order of the letters sets the order of
        // the request.
        std::string command = "#2";
        for (const auto& l : letters) command += "," + l;
        command += ",?;";
        return single(command);
    });
}

}  // namespace orva
