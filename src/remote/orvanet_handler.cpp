/*
 * Turns parsed cloud requests into answers. For each command in order, the relay step talks to the
 * meter, a check may swap the reply for the gateway's own answer, and the first command's answer
 * is framed with the request's tag before it is sent. Connection and folder lock are shared
 * through the helper, while the identity and the meter's serial feed the gateway's own answers.
 * Meter errors pass through to the caller.
 */
#include "remote/orvanet_handler.hpp"

#include <openssl/evp.h>

#include <mutex>
#include <optional>

#include "core/build_params.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "device/meter_models.hpp"
#include "link/connection_helper.hpp"
#include "remote/cloud_stream.hpp"
#include "remote/orvanet_log.hpp"

namespace orva {

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string md5UpperHex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest can fail where OpenSSL is set up without MD5, as in a FIPS-only configuration;
    // the exception then ends the data loop before any answer is sent.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x4F becomes "4F", so the 16 bytes of MD5 give 32 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

OrvaNetIdentity OrvaNetIdentity::fromBuild() {
    return OrvaNetIdentity{KD72Serial(), buildParams().system, orvalinkVersion(), orvanetChallengeSalt()};
}

OrvaNetHandler::OrvaNetHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                               std::string devtype, OrvaNetIdentity identity, std::chrono::milliseconds meterTimeout)
    : helper_(std::move(connection)),
      devserial_(std::move(deviceSerial)),
      devtype_(std::move(devtype)),
      identity_(std::move(identity)),
      meterTimeout_(meterTimeout) {}

Bytes OrvaNetHandler::handleRequest(const OrvaNetRequest& request, CloudStream* sock) {
    const std::string prefix = request.framingPrefix();
    Bytes all;
    for (std::size_t i = 0; i < request.commands.size(); ++i) {
        bool hasAnswer = true;
        Bytes answer = relay(request.commands[i], hasAnswer);
        // No answer differs from an empty one: an empty reply to the first command of a tagged
        // request is still framed and sent, as a header with length 0.
        if (!hasAnswer) continue;
        // Framing goes by the command's place, so answers to later commands go out as they are.
        if (i == 0) answer = checkStarting(prefix, answer);
        all.insert(all.end(), answer.begin(), answer.end());
        if (sock == nullptr || answer.empty()) continue;
        try {
            sock->send(answer);
        } catch (const CloudClosed&) {
            throw;
        } catch (const CloudLinkError& e) {
            logger().error("Socket error while sending response: " + std::string(e.what()));
            return {};
        }
    }
    return all;
}

Bytes OrvaNetHandler::relay(const OrvaNetCommand& command, bool& hasAnswer) {
    // Command and payload form one text, so the meter gets the announced bytes together with their
    // announcement.
    const std::string text = command.text + command.payload;
    logger().info(LogType::general, shortPrintable(asBytes(text)));
    ConnectionInterface& meter = *helper_->connectionInterface();
    // These two are written without reading a reply; clearing hasAnswer keeps the caller from
    // framing or sending anything.
    if (text == "#1,S0;" || text == "#1,S1;") {
        TransactionGuard tx(meter);
        meter.write(text);
        tx.end();
        hasAnswer = false;
        return {};
    }
    // Only this exact text takes the setup from the helper; a longer "#4,4" command goes to the
    // meter like the others.
    if (text == "#4,4;") {
        auto setup = helper_->loadSetup();
        // Nothing to frame or send: the request ends as it would on a silent meter.
        if (!setup) throw MeterError("the meter's setup could not be read");
        return std::move(*setup);
    }
    const auto timeout = static_cast<int>(meterTimeout_.count());
    if (text.starts_with("#D,")) {
        // The working folder is shared with deletions and setup files.
        std::lock_guard folderLock(helper_->folderMutex());
        return checkResp(text, meter.read_single(text, true, timeout));
    }
    // The meter is asked even when checkResp then puts the gateway's own answer in place of the
    // reply.
    return checkResp(text, meter.read_single(text, true, timeout));
}

Bytes OrvaNetHandler::checkResp(const std::string& request, const Bytes& realResp) const {
    if (!contains(request, "#7")) return realResp;
    // A reply such as one ending in "?;" has the question mark next to last; the size test keeps
    // that index in range.
    if (request.ends_with("#7,GP;") && realResp.size() >= 2 && realResp[realResp.size() - 2] == '?')
        return toBytes(kDefaultGpsAnswer);
    const auto fields = splitText(request, ',');
    if (contains(request, "#7,MD") && fields.size() == 3) {
        logger().info(LogType::general, "calculating MD");
        const std::string& last = fields[2];
        // "#7,MD,ABC;" splits into "#7", "MD" and "ABC;", and dropping the last character leaves
        // the challenge "ABC".
        return toBytes(challengeAnswer(last.substr(0, last.empty() ? 0 : last.size() - 1)));
    }
    const std::string keyword(meterModel(devtype_).cloudKeyword);
    const std::string head = "#7," + keyword;
    if (contains(request, head)) {
        if (contains(request, head + ",0")) return toBytes(identityAnswer(keyword));
        // With keyword K, "#7,K,A,1;" has four fields and gets "#7,K,A;", while "#7,K,A;" has
        // three and gets "#7,K,A,,;".
        if (contains(request, head + ",A")) return toBytes(fields.size() > 3 ? head + ",A;" : head + ",A,,;");
        if (contains(request, head + ",F")) return toBytes(head + ",OK;");
    }
    return realResp;
}

Bytes OrvaNetHandler::checkStarting(const std::string& pre, const Bytes& resp) {
    if (pre.empty()) return resp;
    // For the prefix ">ab" the tag is "ab". The empty case must return earlier, as substr(1) on an
    // empty string throws.
    const std::string tag = pre.substr(1, 2);
    Bytes framed;
    // A reply ending in ";" becomes ">ab" plus its text and needs no length, since the semicolon
    // marks its end.
    if (!resp.empty() && resp.back() == ';') {
        framed.push_back('>');
        framed.insert(framed.end(), tag.begin(), tag.end());
    } else {
        framed.push_back('<');
        framed.insert(framed.end(), tag.begin(), tag.end());
        const auto n = static_cast<std::uint32_t>(resp.size());
        // The length goes out as four bytes, lowest first: 300 becomes 2C 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) framed.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    framed.insert(framed.end(), resp.begin(), resp.end());
    return framed;
}

std::string OrvaNetHandler::identityAnswer(const std::string& keyword) const {
    std::string station;
    if (!identity_.gatewaySerial.empty()) {
        station = "672";
    } else {
        station = "orvalink_";
        if (identity_.system == "darwin") station += "mac";
        if (identity_.system == "linux") station += "linux";
        if (identity_.system == "windows") station += "win";
    }
    const std::string serial = identity_.gatewaySerial.empty() ? "0" : identity_.gatewaySerial;
    // With serial 1234, keyword K and version 2.0 this gives "#7,K,672,1234,2.0,0;".
    return "#7," + keyword + "," + station + "," + serial + "," + identity_.version + ",0;";
}

std::string OrvaNetHandler::challengeAnswer(const std::string& challenge) const {
    // Salt, serial and challenge are joined in this order without separators; a change of order
    // changes the digest.
    return "#7,MD," + md5UpperHex(identity_.challengeSalt + devserial_ + challenge) + ";";
}

}  // namespace orva
