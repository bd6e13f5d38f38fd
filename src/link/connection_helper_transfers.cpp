// Payload transfers of the command set: spectra, setups, file chunks and the meter file system.
#include <chrono>
#include <cstdio>
#include <exception>

#include "core/text.hpp"
#include "link/connection_helper.hpp"
#include "link/meter_text.hpp"

namespace orva {

namespace {

std::string twoDecimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

// --- counted payloads ---

FirstPacket connectionHelper::parse_first(const Bytes& data) {
    // The header ends at the first semicolon; later ones may be payload bytes. For "#D,r,100;"
    // followed by data, commandposition is 8 and the last header field gives 100 incoming bytes.
    const std::string text = latin1(data);
    FirstPacket r;
    const auto pos = text.find(';');
    r.commandposition = pos == std::string::npos ? -1 : static_cast<long long>(pos);
    std::string header;
    if (pos != std::string::npos) {
        header = text.substr(0, pos);
    } else if (!text.empty()) {
        // Without a semicolon the last character is dropped and the rest is treated as the header.
        // The position stays -1, which readCounted turns into a payload start of 0.
        header = text.substr(0, text.size() - 1);
    }
    const auto comma = header.rfind(',');
    const std::string last = comma == std::string::npos ? header : header.substr(comma + 1);
    try {
        r.incoming_bytes = toInteger(last);
    } catch (const std::exception& e) {
        logger().error("Error parsing parse first", e.what());
        // Keeps the unreadable field as text instead of throwing, so each caller has to test which
        // alternative the variant holds.
        r.incoming_bytes = last;
    }
    return r;
}

Bytes connectionHelper::readCounted(const std::string& command, int timeoutMs, bool pauseLogging, bool zeroIsError) {
    // The first packet carries the header and perhaps the start of the payload; further packets
    // are appended until the announced count is reached. With "#D,r,100;" in a 64-byte packet, 9
    // bytes are header and 55 payload, so a second packet of 45 completes it. The timeout applies
    // to each read, not to the whole transfer.
    conn_->write(command);
    const Bytes first = conn_->read(timeoutMs);
    const FirstPacket head = parse_first(first);
    const auto* count = std::get_if<long long>(&head.incoming_bytes);
    if (!count) throw MeterError("announced byte count is not a number");
    if (*count < 0) throw MeterError("announced byte count is negative");
    // Callers choose what zero means: _download_part and read_fat_size treat it as an error, while
    // readFolderData and _download_available accept an empty payload.
    if (*count == 0 && zeroIsError) throw MeterError("No data to download, 0 bytes incoming");
    const auto wanted = static_cast<std::size_t>(*count);
    const std::size_t start = static_cast<std::size_t>(head.commandposition + 1);
    // When the header fills the first packet exactly, start equals its size and the payload begins
    // empty.
    Bytes payload(first.begin() + static_cast<std::ptrdiff_t>(std::min(start, first.size())), first.end());
    std::size_t lastPacket = first.size();
    // Created only after the header has been read and kept until the method is left, so the pause
    // spans the follow-up packets and not the command or the first reply.
    std::optional<LoggingPause> quiet;
    if (pauseLogging) quiet.emplace(*log_);
    while (payload.size() < wanted) {
        const Bytes more = conn_->read(timeoutMs);
        // An empty packet before the count is reached ends the transfer as a failure. Without this
        // test the loop would go on reading, and a partial payload is not handed out.
        if (more.empty())
            throw MeterError("transfer ended after " + std::to_string(payload.size()) + " of " +
                             std::to_string(wanted) + " bytes");
        payload.insert(payload.end(), more.begin(), more.end());
        lastPacket = more.size();
    }
    if (payload.size() > wanted) {
        payload.resize(wanted);
        // More than announced: drop the rest of this reply too, so it cannot start the next one.
        std::size_t dropped = 0;
        // Reads on only while packets are full at 64 bytes; a shorter packet or a timeout marks
        // the end of the reply, so the timeout is swallowed. The bound of 16384 rounds keeps a
        // meter that never stops sending from holding the caller for ever. The dropped count
        // covers only what is read here, not the surplus already cut from the payload.
        try {
            for (int i = 0; i < 16384 && lastPacket == 64; ++i) {
                const Bytes rest = conn_->read(100);
                dropped += rest.size();
                lastPacket = rest.size();
            }
        } catch (const TransportTimeout&) {
        }
        logger().warning("meter sent more than the", wanted, "bytes announced; dropped", dropped, "more");
    } else if (static_cast<long long>(lastPacket) == conn_->bufferSize()) {
        // A reply that fills its last packet is closed by a zero-length packet; left unread, it
        // would be taken for the start of the next reply.
        try {
            // Example with a buffer size of 64: 9 header and 119 payload bytes make 128, two full
            // packets, so this read follows; a last packet of 45 bytes skips it. One millisecond
            // is enough to wait because a missing closing packet is no error.
            const Bytes closing = conn_->read(1);
            if (!closing.empty()) logger().warning("meter sent", closing.size(), "bytes after a counted reply");
        } catch (const TransportTimeout&) {
        }
    }
    return payload;
}

std::string connectionHelper::construct_load_file_command(std::int64_t file_address, std::int64_t size,
                                                          std::int64_t current_size) {
    // The order of the fields differs from that of the parameters: address 4096, size 1000 and
    // current_size 512 give "#D,r,0,4096,512,1000;".
    return "#D,r,0," + std::to_string(file_address) + "," + std::to_string(current_size) + "," + std::to_string(size) +
           ";";
}

// Requests one 32-byte directory entry. The offset is the first parameter but the later field:
// offset 64 at address 4096 gives "#D,r,0,4096,64,32;".
std::string connectionHelper::fat_command(std::int64_t offset, std::int64_t address) {
    return "#D,r,0," + std::to_string(address) + "," + std::to_string(offset) + ",32;";
}

std::string connectionHelper::file_state_command(std::int64_t file_address) {
    return "#D,R,0," + std::to_string(file_address) + ",0,0;";
}

bool connectionHelper::fileIsCurrent(const std::string& stateReply) {
    // Drops the closing character, then compares the text after the last comma: a reply ending in
    // ",0;" is current, one ending in ",1;" is not. An empty reply gives false.
    const std::string fields = stateReply.empty() ? stateReply : stateReply.substr(0, stateReply.size() - 1);
    const auto comma = fields.rfind(',');
    return (comma == std::string::npos ? fields : fields.substr(comma + 1)) == "0";
}

std::optional<Bytes> connectionHelper::_download_part(const std::string& command) {
    return guard("_download_part", [&] {
        TransactionGuard tx(*conn_);
        const auto start = std::chrono::system_clock::now();
        // Allows 15 seconds for each packet and pauses logging for the bulk data. Zero announced
        // bytes count as a failure here, so a returned chunk is never empty.
        Bytes payload = readCounted(command, 15000, true, true);
        logger().info("Received ", payload.size());
        const double duration = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
        const double kb = static_cast<double>(payload.size()) / 1024.0;
        // The duration comes from the wall clock, which may show no progress or even step back;
        // the speed is then reported as 0 instead of dividing by it. 2048 bytes in 0.5 s are 4.00
        // KB/s.
        const double speed = duration > 0 ? kb / duration : 0.0;
        tx.end();
        logger().info("_download_part downloaded " + std::to_string(payload.size()) + " bytes in " +
                      twoDecimals(duration) + " s (" + twoDecimals(speed) + " KB/s)");
        return payload;
    });
}

std::optional<std::uint32_t> connectionHelper::read_fat_size(std::int64_t offset) {
    return guard("read_fat_size", [&] {
        // Keeps deleteFile on another thread from switching the working folder between the address
        // query and the read of the entry. The folder lock comes before the transaction, the same
        // order as in deleteFile.
        std::lock_guard folderLock(folderMutex_);
        TransactionGuard tx(*conn_);
        conn_->write(std::string("#D,d,?;"));
        const auto parts = splitText(latin1(conn_->read()), ',');
        if (parts.size() < 4) throw MeterError("unexpected working folder reply");
        // The address may be the last field and then still carries the semicolon, which toInteger
        // would reject.
        const long long address =
            toInteger(parts[3].back() == ';' ? parts[3].substr(0, parts[3].size() - 1) : parts[3]);
        const Bytes entry = readCounted(fat_command(offset, address), 1000, false, true);
        tx.end();
        if (entry.size() < 32) throw MeterError("directory entry too short");
        // The file size sits in the last four bytes of the entry, lowest byte first: 00 10 00 00
        // is 4096. Each byte is widened to unsigned before its shift, because a high byte moved by
        // 24 could overflow a signed int.
        return static_cast<std::uint32_t>(entry[28]) | (static_cast<std::uint32_t>(entry[29]) << 8) |
               (static_cast<std::uint32_t>(entry[30]) << 16) | (static_cast<std::uint32_t>(entry[31]) << 24);
    });
}

// An empty buffer means that the meter announced zero bytes, whereas an empty optional means that
// the read failed. The method does not take folderMutex_: the address is explicit, and a locator
// may call it from deleteFile, which already holds that mutex, so locking here would deadlock.
std::optional<Bytes> connectionHelper::readFolderData(std::int64_t folderAddress, std::int64_t offset,
                                                      std::int64_t length) {
    return guard("readFolderData", [&] {
        TransactionGuard tx(*conn_);
        Bytes data = readCounted("#D,r,0," + std::to_string(folderAddress) + "," + std::to_string(offset) + "," +
                                     std::to_string(length) + ";",
                                 9000, true, false);
        logger().info("Received ", data.size());
        tx.end();
        return data;
    });
}

std::optional<Bytes> connectionHelper::_download_available(const std::string& command) {
    return guard("_download_available", [&] {
        TransactionGuard tx(*conn_);
        // Unlike _download_part, this accepts an empty payload, leaves logging on and waits only
        // one second for each packet.
        Bytes data = readCounted(command, 1000, false, false);
        tx.end();
        return data;
    });
}

std::optional<CurrentFileData> connectionHelper::read_current_file_data(bool isWav) {
    return guard("read_current_file_data", [&] {
        const auto parts = splitText(single(isWav ? "#D,W;" : "#D,L;"), ',');
        if (parts.size() < 7) throw MeterError("unexpected current file reply");
        // Takes fields 2, 3, 4 and 6 in the order of the struct's members and skips field 5. The
        // last of them loses one character, the semicolon that closes the reply.
        return CurrentFileData{parts[2], parts[3], parts[4], dropEnds(parts[6], 0, 1)};
    });
}

bool connectionHelper::deleteFile(const std::string& path, const FolderLocator& locator) {
    return guard("deleteFile",
                 [&] {
                     const auto slash = path.rfind('/');
                     const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
                     requireSafeCommandText(name, "file name");
                     // The name is converted before any exchange, so one that the meter's
                     // characters cannot express fails without touching the working folder.
                     const auto meterName = meterBytesOfText(name);
                     if (!meterName) throw MeterError("refused file name: it does not fit the meter's characters");
                     // Held from reading the current folder until it has been restored. Nothing
                     // called in between, the locator included, may enter read_fat_size, which
                     // locks the same non-recursive mutex.
                     std::lock_guard folderLock(folderMutex_);
                     const auto working = getWorkingDisk();
                     if (!working || working->size() < 2) throw MeterError("working folder not available");
                     // Copied now because it serves twice: as the folder where the search starts
                     // and as the one to go back to at the end.
                     const std::string startingWorking = (*working)[1];
                     const long long startFolder = toInteger(startingWorking);
                     if (single("#D,d,?;") == "#D,!;") sleep(std::chrono::seconds(1));
                     if (!locator) throw MeterError("no folder reader");
                     // The search runs before the transaction opens, since it makes exchanges of
                     // its own. If it throws, the working folder has not been switched yet and
                     // nothing needs restoring.
                     std::optional<std::string> folder = locator(*this, startFolder, path);
                     if (!folder) {
                         const auto again = getWorkingDisk();
                         if (!again || again->size() < 2) throw MeterError("working folder not available");
                         folder = (*again)[1];
                     }
                     requireSafeCommandText(*folder, "folder address");

                     TransactionGuard tx(*conn_);
                     bool result = false;
                     // Holds an error from the switch or the deletion so that the folder can be
                     // restored first; it is rethrown afterwards.
                     std::exception_ptr failure;
                     try {
                         conn_->write("#D,d,0," + *folder + ";");
                         const std::string changed = latin1(conn_->read(5000));
                         // The delete command names only the file, not its folder, so it goes out
                         // only after the meter has confirmed the switch. An explicit refusal of
                         // either step leaves result false without an exception.
                         if (changed == "#D,d;") {
                             conn_->write("#D,e," + *meterName + ";");
                             const std::string deleted = latin1(conn_->read(5000));
                             if (deleted == "#D,e;") {
                                 result = true;
                             } else if (deleted != "#D,e,?;") {
                                 throw MeterError("unexpected response");
                             }
                         } else if (changed != "#D,d,?;") {
                             throw MeterError("unexpected response");
                         }
                     } catch (const Disconnected&) {
                         // With the connection gone there is no way to restore the folder, so this
                         // leaves at once.
                         throw;
                     } catch (...) {
                         failure = std::current_exception();
                     }
                     // Also sent after a refusal or a stored error. Its reply has to be read, or
                     // the next exchange would receive it.
                     conn_->write("#D,d,0," + startingWorking + ";");
                     (void)conn_->read(5000);
                     tx.end();
                     if (failure) std::rethrow_exception(failure);
                     return result;
                 })
        .value_or(false);
}

// --- spectrum ---

std::optional<std::vector<double>> connectionHelper::_read_spectrum(bool add_to_Log, int timeout,
                                                                    const std::string& command) {
    return guard("_read_spectrum", [&] {
        TransactionGuard tx(*conn_);
        std::vector<double> values;
        conn_->write(command, timeout, add_to_Log);
        Bytes buf = conn_->read(timeout);
        // A spectrum reply starts with "#3;", followed by a flag byte, a two-byte length and the
        // values. Anything else gives an empty list, which callers can tell from the empty
        // optional of a failed read.
        if (buf.size() < 3 || buf[0] != '#' || buf[1] != '3' || buf[2] != ';') {
            // Not a spectrum: nothing to read, and no further read that would hold the meter.
            tx.end();
            return values;
        }
        // This nested call has its own guard. A packet of just three bytes makes it log an error
        // and return nothing; that is not taken as "no spectrum", and the missing header bytes are
        // gathered below.
        const auto noSpectrum = isSpectrumInResponse(buf);
        if (noSpectrum && *noSpectrum) {
            logger().warning("no spectrum");
            tx.end();
            return values;
        }
        if (buf.size() < 6) {
            // Header still incomplete: gather it.
            while (buf.size() < 6) {
                const Bytes more = conn_->read(100);
                if (more.empty()) throw MeterError("spectrum header incomplete");
                buf.insert(buf.end(), more.begin(), more.end());
            }
        }
        logger().info(LogType::readWrite,
                      "data[4]: " + std::to_string(buf[4]) + ", data[5]: " + std::to_string(buf[5]));
        // The length is stored low byte first and leaves out the 6 header bytes. With buf[4] = 8
        // and buf[5] = 2 it is 8 + 512, so 526 bytes are expected, holding 260 values.
        const std::size_t expected = static_cast<std::size_t>(buf[4]) + 256u * buf[5] + 6u;
        while (buf.size() < expected) {
            const Bytes more = conn_->read(100);
            if (more.empty()) throw MeterError("spectrum ended early");
            buf.insert(buf.end(), more.begin(), more.end());
        }
        if (buf.size() > expected) {
            logger().warning("spectrum reply longer than announced, cut at", expected, "bytes");
            buf.resize(expected);
        }
        // The buffer now has exactly the expected size, so this fires when the announced length is
        // odd. Each value needs two bytes.
        if ((buf.size() - 6) % 2 != 0) throw MeterError("odd number of spectrum bytes");
        for (std::size_t i = 6; i + 1 < buf.size(); i += 2) {
            // The pair is joined low byte first and then reinterpreted as signed: 18 FC gives
            // 0xFC18, which is -1000 and becomes -10.0.
            const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(buf[i] | (buf[i + 1] << 8)));
            values.push_back(static_cast<double>(raw) / 100.0);
        }
        tx.end();
        // The list is built after the transaction has ended, so formatting a long spectrum does
        // not prolong it.
        if (add_to_Log) {
            std::string list = "[";
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i) list += ", ";
                list += shortestRepr(values[i]);
            }
            list += "]";
            logger().info(LogType::readWrite, "spectrum: ", list);
        }
        return values;
    });
}

SpectrumRead connectionHelper::read_spectrumImpl(bool add_to_Log, int timeout, const std::string& command) {
    auto values = _read_spectrum(add_to_Log, timeout, command);
    // A failed read is thrown on, so read_spectrum returns nothing; an empty list still produces a
    // result.
    if (!values) throw MeterError("spectrum read failed");
    SpectrumRead r;
    r.values = std::move(*values);
    // Both queries go through their guarded public methods, so a failure in one leaves only its
    // field empty and keeps the values. They run after the transaction of _read_spectrum has
    // ended.
    r.separation = getFFTSeparation();
    r.fft = isSpectrumFFT();
    return r;
}

std::optional<SpectrumRead> connectionHelper::read_spectrum(bool add_to_Log, int timeout, const std::string& command) {
    return guard("read_spectrum", [&] { return read_spectrumImpl(add_to_Log, timeout, command); });
}

// --- setups ---

std::optional<Bytes> connectionHelper::loadSetup() {
    return guard("loadSetup", [&] {
        TransactionGuard tx(*conn_);
        // Two steps in one transaction: ask for the length, then fetch that much. A reply of
        // "#4,4,500;" loses its semicolon, and its third field gives 500.
        conn_->write(std::string("#4,4,?;"), conn_->defaultTimeout());
        std::string lengthReply = latin1(conn_->read(3000));
        if (!lengthReply.empty()) lengthReply.pop_back();
        const auto parts = splitText(lengthReply, ',');
        if (parts.size() < 3) throw MeterError("unexpected setup length reply");
        const long long length = toInteger(parts[2]);
        if (length < 0) throw MeterError("negative setup length");
        // The buffer is nine bytes longer than the reported length, so 500 leads to 509, and those
        // nine remain in the result.
        const auto wanted = static_cast<std::size_t>(length) + 9;
        conn_->write(std::string("#4,4;"), conn_->defaultTimeout());
        Bytes buf;
        while (buf.size() < wanted) {
            const Bytes more = conn_->read(3000);
            if (more.empty()) throw MeterError("Download setup fail");
            buf.insert(buf.end(), more.begin(), more.end());
        }
        // Can only shorten, because the loop stops once at least the wanted bytes are there; it
        // cuts what the last packet brought in excess.
        buf.resize(wanted);
        tx.end();
        return buf;
    });
}

std::optional<Bytes> connectionHelper::prepareSetupBytes(const Bytes& setupBytes) {
    return guard("prepareSetupBytes", [&] {
        const std::size_t n = setupBytes.size();
        // Only odd sizes are changed, and both branches below make them even. From 101 bytes, a
        // 0x20 at index 97 leads to 97 + 3 = 100; any other value there leads to 98 + 4 = 102.
        // Both results end in 00 FF FF.
        if (n % 2 == 0) return setupBytes;
        if (n < 4) throw MeterError("setup too short");
        Bytes out(setupBytes);
        if (setupBytes[n - 4] == 0x20) {
            out.resize(n - 4);
            out.insert(out.end(), {0x00, 0xFF, 0xFF});
        } else {
            out.resize(n - 3);
            out.insert(out.end(), {0x20, 0x00, 0xFF, 0xFF});
        }
        return out;
    });
}

bool connectionHelper::writeSetupImpl(const Bytes& setupBytes, bool overwrite) {
    const auto prepared = prepareSetupBytes(setupBytes);
    if (!prepared) throw MeterError("setup could not be prepared");
    // The first 32 bytes are the file's header and are not sent, so something must remain after
    // them.
    if (prepared->size() <= 32) throw MeterError("setup file holds no setup");
    const Bytes body(prepared->begin() + 32, prepared->end());
    logger().info("writing setup");
    // The count has to be that of the prepared body, since preparing may change the size: 100
    // prepared bytes leave 68 and give "#9,2,68," without overwrite.
    const std::string command = std::string("#9,") + (overwrite ? "4" : "2") + "," + std::to_string(body.size()) + ",";
    return _writeSetup(body, command);
}

bool connectionHelper::writeSetup(const Bytes& setupBytes, bool overwrite) {
    return guard("writeSetup", [&] { return writeSetupImpl(setupBytes, overwrite); }).value_or(false);
}

bool connectionHelper::_writeSetup(const Bytes& setupBytes, const std::string& setupCommand) {
    return guard("_writeSetup",
                 [&] {
                     // Command and setup go out as a single write, with the body directly after
                     // the command's last comma.
                     Bytes message = toBytes(setupCommand);
                     message.insert(message.end(), setupBytes.begin(), setupBytes.end());
                     TransactionGuard tx(*conn_);
                     // Stays empty when no reply arrives, which lets the end of the method tell
                     // silence from a refusal.
                     std::optional<std::string> answer;
                     bool sent = false;
                     auto logFailure = [&](const std::exception& e) {
                         logger().error("Error writing setup for device ", serial_.value_or("None"),
                                        " command: ", setupCommand, "len bytes: ", message.size());
                         logger().error(e.what());
                         if (answer) logger().error(*answer);
                     };
                     try {
                         const WholeCommandLogging whole(*log_);  // the setup is worth its log line
                         conn_->write(std::span<const std::uint8_t>(message), conn_->defaultTimeout() * 3, false);
                         // Marks the point after which an error no longer fails the upload: if
                         // only the reading of the reply throws, the error is logged and the
                         // method still returns true.
                         sent = true;
                         answer = latin1(conn_->read(20000));
                         logger().warning("Uploaded " + std::to_string(message.size()) + " bytes of setup");
                         logger().warning("write setup response: ", *answer);
                     } catch (const Disconnected& e) {
                         logFailure(e);
                         throw;
                     } catch (const std::exception& e) {
                         logFailure(e);
                         // A meter that took the bytes need not answer; one that never got them has no setup.
                         if (!sent) throw;
                     }
                     tx.end();
                     // Meters do not always echo an accepted upload; only an explicit "?;" is a refusal.
                     const bool refused = answer && refusedReply(*answer);
                     if (refused) logger().warning("meter refused the setup upload");
                     return !refused;
                 })
        .value_or(false);
}

}  // namespace orva
