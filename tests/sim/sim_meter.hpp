#pragma once
// Simulated meters for tests: a BulkPipe that answers the meter command protocol byte for byte,
// packet by packet, as a meter on its own USB link does.
//
// Use:
//   auto meter = std::make_shared<orva::sim::SimMeter>(orva::sim::SimModel::kx17("12345"));
//   auto conn  = orva::sim::connectionTo(meter);          // a real UsbConnection over it
//   // or hand `meter` (a BulkPipe) to the simulated USB backend.
//
// What it answers (every reply ends with ";" unless it is binary):
//   "#1,N?;" "#1,U?;" "#7,US;"     serial, type code, subtype  ("#1,N<serial>;" ...)
//   "#1,S?;" "#1,S1;" "#1,S0;"     measurement state; start and stop get no reply
//   "#1,W?;" "#1,D?;" "#1,M?;" "#1;" "#7,NS;" "#7,NF;" "#7,UN;" "#7,BS;" "#7,RT;"
//   "#2,<letters>;"                results of profile 1 ("#2,1,...;"); "#2,a,...;" averaged;
//                                  "#2,<letters>,?;" vibrations
//   "#3,A?;" (KX24: "#3;")          spectrum: "#3;" marker, count lo/hi, int16 values
//   "#4,4,?;" then "#4,4;"         active setup: length, then 9 header bytes + setup
//   "#9,<m>,<n>," + n bytes         setup upload: "#9;" or "#9,?;" when refused
//   "#7,LS,<name>;"                apply a stored setup: "#7,LS;" or "#7,LS,?;"
//   "#D,..."                       FAT-style disks: working/setup folder, change folder, delete,
//                                  counted reads "#D,r,0,a,o,l;", current recording, named writes,
//                                  "#D,R,0,a,0,0;" (last field "0" while the file is recorded)
//   model extras from the table (KX17 "#1,Z?;" "#1,r?;" "#1,y?;" "#7,LR;", KX63 "#7,FR;" "#S,CC;", ...)
//   anything else: "#<group>,?;"
// Replies go out in 64-byte packets; a reply that fills its last packet is followed by a
// zero-length packet, as the meters do. A read with nothing to send is a time-out at once
// (no real waiting), so tests stay fast.
//
// Hooks (all thread-safe): fixed answers, "?" answers, busy answers, refusals, late replies,
// silence, junk, unplugging now or after N more packets, a per-command callback (to advance a
// virtual clock or count exchanges), and the log of received commands.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/bulk_pipe.hpp"
#include "link/bytes.hpp"

namespace orva::sim {

class SimContent;  // contents made on demand (sim_meter_files.hpp)

// One entry of the simulated file system.
struct SimNode {
    std::string name;  // "NAME.EXT" (8.3)
    bool isFolder = false;
    std::uint32_t address = 0;
    std::uint32_t parent = 0;
    Bytes data;                        // file contents
    std::shared_ptr<SimContent> content;  // when set, the contents instead of `data`
    std::vector<std::uint32_t> children;  // folder entries in order
    bool deleted = false;
    int year = 2024, month = 5, day = 17, hour = 10, minute = 30, second = 20;
    std::uint64_t size() const;
};

// A FAT-style file system with a working disk/folder and a setup disk/folder.
class SimFileSystem {
public:
    static constexpr std::uint32_t kWorkingRoot = 2;
    static constexpr std::uint32_t kSetupRoot = 3;

    SimFileSystem();
    std::uint32_t addFolder(std::uint32_t parent, const std::string& name);
    std::uint32_t addFile(std::uint32_t parent, const std::string& name, Bytes data);
    SimNode* node(std::uint32_t address);
    const SimNode* node(std::uint32_t address) const;
    // The live entry called `name` in `folder`, or none.
    SimNode* find(std::uint32_t folder, const std::string& name);
    // The directory image of a folder: 32-byte entries ("." and ".." in sub-folders), end mark.
    Bytes directory(std::uint32_t folder) const;
    // The answer to a read of a folder: a slice of its image, at most `folderWindow` bytes.
    Bytes folderSlice(std::uint32_t folder, std::uint32_t offset, std::uint32_t length) const;
    // Byte offset of the entry of `address` inside its parent's directory image.
    std::uint32_t entryOffset(std::uint32_t address) const;
    static Bytes encodeEntry(const SimNode& n, const std::string& nameOverride = {});

    std::string workingDisk = "0";
    std::uint32_t workingFolder = kWorkingRoot;
    std::string setupDisk = "1";
    std::uint32_t setupFolder = kSetupRoot;
    std::size_t folderWindow = 0;  // 0: a folder read is answered in full

private:
    std::map<std::uint32_t, SimNode> nodes_;
    std::uint32_t next_ = 100;
};

// What a model answers; presets per model, every field may be changed before or after creation.
struct SimModel {
    std::string serial = "12345";
    std::string type = "657";
    std::string subtype = "1";
    std::string firmware = "1.02";
    std::string deviceName = "Meter";
    std::string integrationPeriod = "10m";
    std::string spectrumType = "3";
    long long memorySize = 2048;
    long long freeMemory = 1024;
    std::string battery = "85,1";
    bool running = false;
    std::string spectrumCommand = "#3,A?;";
    std::vector<std::int16_t> spectrum{1000, -1000, 2550};
    std::uint8_t spectrumMarker = 0x01;
    std::string results = "#2,1,M45.1,R50.2,P60.3,N,S1,U0,Y0,Z0,g0,G0;";
    std::string averaged = "#2,a,1,M44.0,R49.0,P59.0,N,S1,U0,Y0,Z0;";
    std::string vibrations = "#2,1,R0.10,P0.20,M0.30,Q0.40,O0.50;";
    std::string general = "#1,D10m,M3,W1.02;";
    Bytes setup = Bytes(100, 0x11);
    // Fixed answers of model-specific commands, by exact command text.
    std::map<std::string, std::string> extra;

    static SimModel base(std::string serial = "12345", std::string type = "657");
    static SimModel kx11(std::string serial = "11111", std::string subtype = "1");
    static SimModel kx17(std::string serial = "12345");
    static SimModel kx19(std::string serial = "19191");
    static SimModel kx24(std::string serial = "24242");
    static SimModel kx40(std::string serial = "40404");
    static SimModel kx53(std::string serial = "53535");
    static SimModel kx63(std::string serial = "63636");
    static SimModel kx64(std::string serial = "64646");
    static SimModel kx20(std::string serial = "20202");
};

class SimMeter : public BulkPipe {
public:
    explicit SimMeter(SimModel model = SimModel::base());

    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;

    // --- state (lock-protected copies) ---
    SimModel model() const;
    void updateModel(const std::function<void(SimModel&)>& change);
    // Runs `change` on the file system under the meter's lock.
    void withFileSystem(const std::function<void(SimFileSystem&)>& change);
    bool running() const;
    Bytes activeSetup() const;
    // Received commands, in order: the text up to its ";" (uploads: up to the last "," of the header).
    std::vector<std::string> commands() const;
    std::size_t commandCount() const;
    void clearCommands();
    // The bytes that followed the last upload header ("#9,..." or "#D,w,...").
    Bytes lastUploadBytes() const;

    // --- hooks ---
    void setAnswer(const std::string& command, const std::string& reply);  // exact command text
    void setRawAnswer(const std::string& command, Bytes reply);
    void clearAnswer(const std::string& command);
    // The next `times` answers to `command` carry "?" in the value place.
    void answerQuestionMark(const std::string& command, int times);
    // The next `times` group "D" requests get "#D,!;".
    void setBusy(int times);
    // Refuse: "#9" uploads, "#7,LS" applies, "#D,e" deletes, "#D,d,<d>,<f>" changes, "#D,w" writes.
    void setRefuse(const std::string& commandPrefix, bool refuse);
    // Replies to requests are not sent at all.
    void setSilent(bool silent);
    // The next reply is held back for `reads` read calls (each a time-out), then sent: a late reply.
    void delayNextReply(int reads);
    // Extra bytes queued now, as if left over from an earlier exchange.
    void injectJunk(const Bytes& junk);
    // Appended to the next reply, in the same stream (more bytes than announced, say).
    void appendToNextReply(const Bytes& extra);
    // Gone now, or after `packets` more packets have been read (mid-reply).
    void unplug();
    void unplugAfterPackets(int packets);
    bool unplugged() const;
    // A write reports fewer bytes sent than asked (once).
    void shortWriteOnce();
    // Called for every received command (outside the meter's lock).
    void setCommandHook(std::function<void(const std::string&)> hook);
    // Whether a full last packet is followed by a zero-length packet (default true).
    void setZeroLengthPackets(bool on);
    // Keep the log of received commands (default true; benchmarks switch it off).
    void setRecordCommands(bool on);

private:
    void process();  // handles complete commands in the input buffer; lock held
    std::string answer(const std::string& command);  // lock held; "" means no reply
    Bytes answerBinary(const std::string& command, bool& binary);  // lock held
    std::string handleD(const std::string& command);
    void queueReply(Bytes reply);
    static std::string group(const std::string& command);

    mutable std::mutex mutex_;
    SimModel model_;
    SimFileSystem fs_;
    Bytes input_;
    std::deque<Bytes> output_;
    std::vector<std::string> commands_;
    std::vector<std::string> pendingHooks_;
    Bytes lastUpload_;
    std::map<std::string, Bytes> answers_;
    std::map<std::string, int> questionMarks_;
    std::map<std::string, bool> refuse_;
    int busy_ = 0;
    bool silent_ = false;
    int delayReads_ = 0;
    int delayPending_ = 0;
    Bytes appendNext_;
    bool unplugged_ = false;
    int unplugAfter_ = -1;
    bool shortWrite_ = false;
    bool zlp_ = true;
    bool record_ = true;
    std::function<void(const std::string&)> hook_;
};

}  // namespace orva::sim
