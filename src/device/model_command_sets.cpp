/*
 * Overrides the shared meter commands where models answer differently: rolling times, spectrum
 * kind, FFT line spacing, vibration mode and storing a setup. Most queries send a short command
 * through single() and pick the value by its place in the reply, counting the last character as a
 * terminator. The setup upload is the exception that changes state on the meter: it moves the
 * working folder to the setup disk and back, under folderMutex().
 */
#include "device/model_command_sets.hpp"

#include <cstdlib>
#include <map>

#include "core/text.hpp"
#include "link/meter_text.hpp"

namespace orva {

namespace {

// Takes the text from start up to, but not including, the last character: "abcd6;" with start 4
// gives "6". A reply no longer than start gives empty text.
std::string valueOf(const std::string& reply, std::size_t start) {
    return reply.size() > start ? reply.substr(start, reply.size() - start - 1) : std::string();
}

// The terminator goes first, so "a,b,4;" gives "4"; a reply without a comma gives its whole body.
std::string lastFieldOfReply(const std::string& reply) {
    const std::string body = reply.empty() ? reply : reply.substr(0, reply.size() - 1);
    const auto comma = body.rfind(',');
    return comma == std::string::npos ? body : body.substr(comma + 1);
}

long long integer(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    if (b == e) throw MeterError("empty number");
    std::size_t i = b;
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i == e) throw MeterError("not a number");
    // Every character is checked because std::stoll stops quietly at the first non-digit and would
    // read "12x" as 12. A number too large for it still throws.
    for (std::size_t k = i; k < e; ++k) {
        if (text[k] < '0' || text[k] > '9') throw MeterError("not a number");
    }
    return std::stoll(text.substr(b, e - b));
}

}  // namespace

std::vector<int> parseRollingTimes(const std::string& reply, bool minuteSuffix) {
    try {
        const std::string body = reply.empty() ? reply : reply.substr(0, reply.size() - 1);
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const auto pos = body.find(',', start);
            fields.push_back(body.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
            if (pos == std::string::npos) break;
            start = pos + 1;
        }
        // Only the last two fields hold times; with three fields reading starts at index 1, and
        // with one or two fields nothing is skipped.
        const std::size_t first = fields.size() > 2 ? fields.size() - 2 : 0;
        std::vector<int> out;
        for (std::size_t i = first; i < fields.size(); ++i) {
            const std::string& f = fields[i];
            if (minuteSuffix) {
                if (!f.empty() && f.back() == 'm') {
                    // Minutes become seconds: "5m" gives 300, while a field without the suffix,
                    // such as "30", is taken as it is.
                    out.push_back(static_cast<int>(integer(f.substr(0, f.size() - 1)) * 60));
                } else {
                    out.push_back(static_cast<int>(integer(f)));
                }
            } else {
                // In this form three leading characters precede the number, so "abc900" gives 900.
                // One field too short for that discards the whole result.
                if (f.size() <= 3) return {};
                out.push_back(static_cast<int>(integer(f.substr(3))));
            }
        }
        return out;
    } catch (const std::exception&) {
        // Callers see a malformed reply as an empty list, never as a partial one or an exception.
        return {};
    }
}

std::vector<int> RollingTimesHelper::get_rolling_timesImpl() {
    return parseRollingTimes(single(rule_.request), rule_.minuteSuffix);
}

std::vector<int> KX11ConnectionHelper::get_rolling_timesImpl() {
    const std::string subtype = single("#7,US;");
    // The subtype's last character sits just before the terminator; '1' and '3' have fixed times
    // and need no second request.
    const char c = subtype.size() >= 2 ? subtype[subtype.size() - 2] : '\0';
    if (c == '1' || c == '3') return {900, 3600};
    return RollingTimesHelper::get_rolling_timesImpl();
}

SpectrumRead KX24ConnectionHelper::read_spectrumImpl(bool add_to_Log, int timeout, const std::string&) {
    // The request is fixed for this model, so the one passed by the caller is ignored.
    return connectionHelper::read_spectrumImpl(add_to_Log, timeout, "#3;");
}

// --- KX17 and KX19 ---

bool KX17ConnectionHelper::isSpectrumFFTImpl() { return valueOf(single("#1,M?;"), 4) == "6"; }

bool KX17ConnectionHelper::isInVibrationsModeImpl() {
    const std::string reply = single("#1,Z?;");
    // '0' before the terminator means vibration mode; any other character, or a reply that is too
    // short, counts as not in that mode.
    return reply.size() >= 2 && reply[reply.size() - 2] == '0';
}

double KX17ConnectionHelper::getFFTSeparationImpl() {
    static const std::map<char, double> bands{{'1', 20000}, {'2', 10000}, {'3', 5000}, {'4', 2500}, {'5', 1250},
                                              {'6', 625},   {'7', 312},   {'8', 156},  {'9', 78}};
    static const std::map<char, double> lines{{'0', 1600}, {'1', 800}, {'2', 400}};
    try {
        const std::string bandField = lastFieldOfReply(single("#1,r?;"));
        if (bandField.empty()) throw MeterError("empty band field");
        const auto band = bands.find(bandField.back());
        if (band == bands.end()) throw MeterError("error reading 61 FFT Separation");
        const std::string lineField = lastFieldOfReply(single("#1,y?;"));
        if (lineField.empty()) throw MeterError("empty lines field");
        const auto line = lines.find(lineField.back());
        if (line == lines.end()) throw MeterError("error reading 61 FFT Lines number");
        // Band '2' with lines '2' gives 10000 / 400 = 25. Both tables are keyed by the last
        // character of the reply's last field.
        return band->second / line->second;
    } catch (const Disconnected&) {
        // Passed on unwrapped, so that callers can still tell a lost connection from an unreadable
        // answer.
        throw;
    } catch (const std::exception& e) {
        throw MeterError("error reading 61 Separation", e);
    }
}

bool KX17ConnectionHelper::writeSetupImpl(const Bytes& setupBytes, bool overwrite) {
    sleep(std::chrono::seconds(2));
    const auto prepared = prepareSetupBytes(setupBytes);
    if (!prepared) throw MeterError("setup could not be prepared");
    std::string setupName;
    for (std::size_t i = 34; i < prepared->size() && (*prepared)[i] != 0; ++i) setupName += static_cast<char>((*prepared)[i]);
    if (!isValidUtf8(asBytes(setupName))) throw MeterError("setup name is not valid UTF-8");
    // An empty name would store ".KXT"; a name with command characters could change the command.
    requireSafeCommandText(setupName, "setup name");
    logger().info("writing setup with name " + setupName);

    // Held until the function returns, so that other code taking this mutex cannot change the
    // folder between the switch and the way back.
    std::lock_guard folderLock(folderMutex());
    const auto working = getWorkingDisk();
    const auto setup = getSetupDisk();
    // Element 0 is used as the disk number and element 1 as the folder, hence the minimum of two.
    // Checking both disks now ensures that the way back is known before the folder changes.
    if (!working || working->size() < 2 || !setup || setup->size() < 2) throw MeterError("disks not available");
    logger().info("changing disk to setup " + quotedList(*setup));
    const std::string setupDiskNumber = std::to_string(toInteger((*setup)[0]));
    const auto toSetup = changeWorkingFolder((*setup)[1], setupDiskNumber);
    if (!toSetup || !*toSetup) throw MeterError("error changing working folder to setup disk");

    // From here on the working folder is restored on every path.
    bool written = false;
    std::exception_ptr failure;
    try {
        if (overwrite) single("#D,e," + setupName + ".KXT;");
        written = _writeSetup(*prepared, "#D,w," + setupName + ".KXT," + std::to_string(prepared->size()) + ",2;");
    } catch (const Disconnected&) {
        // The folder change could not be sent without a connection, so this leaves at once.
        throw;
    } catch (...) {
        // Kept rather than thrown, because the change back to the working disk has to run first.
        failure = std::current_exception();
    }
    logger().info("changing disk to working " + quotedList(*working));
    const auto back = changeWorkingFolder((*working)[1], std::to_string(toInteger((*working)[0])));
    // The upload error is raised before the result of the change back is checked, so it wins when
    // both went wrong.
    if (failure) std::rethrow_exception(failure);
    if (!back || !*back) throw MeterError("error changing working folder to working disk");
    return written;
}

// --- KX63 and KX64 ---

double KX63ConnectionHelper::getFFTSeparationImpl() {
    try {
        const std::string field = lastFieldOfReply(single("#7,FR;"));
        char* end = nullptr;
        const double v = std::strtod(field.c_str(), &end);
        // strtod accepts a numeric beginning, so the end pointer must stand on the closing zero:
        // "12.5" passes and "12.5x" is refused.
        if (field.empty() || end == field.c_str() || *end != '\0') throw MeterError("not a number: " + field);
        return v;
    } catch (const Disconnected&) {
        throw;
    } catch (const std::exception& e) {
        throw MeterError("error reading 663 Separation", e);
    }
}

bool KX63ConnectionHelper::isSpectrumFFTImpl() {
    const std::string reply = single("#S,CC;");
    // A short reply becomes '\0' and so ends in the exception below, like any character other than
    // '1' or '3'.
    const char c = reply.size() >= 2 ? reply[reply.size() - 2] : '\0';
    if (c == '1') return true;
    if (c == '3') return false;
    throw MeterError("Unknown Response 663 CC");
}

bool KX63ConnectionHelper::isSpectrumInResponseImpl(const Bytes& data) {
    // Guards the access to the fourth byte, which alone decides the answer.
    if (data.size() < 4) throw MeterError("index out of range");
    return data[3] == 0x20;
}

}  // namespace orva
