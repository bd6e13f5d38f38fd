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
//   "#2,<letters>;"                results per profile ("#2,1,...,2,...;"); "#2,a,...;" averaged;
//                                  "#2,<letters>,?;" vibrations per axis
//   "#3,A?;" (KX24: "#3;")          spectrum: "#3;" marker, count lo/hi, int16 values
//   "#4,4,?;" then "#4,4;"         active setup: length, then 9 header bytes + setup
//   "#9,<m>,<n>," + n bytes         setup upload: stored under its name and made active;
//                                  "#9;" or "#9,?;" when refused
//   "#7,LS,<name>;"                loads a stored setup (its own, an upload, or "<name>.KXT" of
//                                  the setup folder) and ends a running measurement: "#7,LS;",
//                                  or "#7,LS,?;" for a name it does not hold
//   "#D,..."                       FAT-style disks: working/setup folder, change folder, delete,
//                                  counted reads "#D,r,0,a,o,l;", current recording, named writes,
//                                  "#D,R,0,a,0,0;" (last field "0" while the file is recorded)
//   the model's own commands from the model table (KX17 "#1,Z?;" "#1,r?;" "#1,y?;" "#7,LR;",
//   KX63 "#7,FR;" "#S,CC;", ...), answered from the active setup
//   anything else: "#<group>,?;"
// A preset meter (SimModel::preset) makes its results, spectrum and setup answer from its setup
// and seed; results and spectra move from poll to poll while it measures. A scripted meter
// (SimModel::base) gives the fixed answers of its SimModel.
// Replies go out in 64-byte packets; a reply that fills its last packet is followed by a
// zero-length packet, as the meters do. A read waits on the meter's clock for the reply or
// for the caller's time-out: at once on the default instant clock, in real time on
// SimClock::real(). A late answer (answerDelay) becomes readable that much after its command.
//
// Hooks (all thread-safe): fixed answers, "?" answers, busy answers, refusals, late replies,
// silence, junk, unplugging now or after N more packets, a per-command callback (to advance a
// virtual clock or count exchanges), and the log of received commands.

#include <chrono>
#include <condition_variable>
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
#include "sim/sim_clock.hpp"
#include "sim/sim_model.hpp"

namespace orva::sim {

class SimContent;  // contents made on demand (sim_meter_files.hpp)

// One entry of the simulated file system.
struct SimNode {
    std::string name;  // "NAME.EXT" (8.3)
    bool isFolder = false;
    std::uint32_t address = 0;
    std::uint32_t parent = 0;
    Bytes data;                           // file contents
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

class SimMeter : public BulkPipe {
public:
    explicit SimMeter(SimModel model = SimModel::base(), std::shared_ptr<SimClock> clock = nullptr);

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
    const std::shared_ptr<SimClock>& clock() const { return clock_; }

    // --- hooks ---
    void setAnswer(const std::string& command, const std::string& reply);  // exact command text
    void setRawAnswer(const std::string& command, Bytes reply);
    void clearAnswer(const std::string& command);
    // The next `times` answers to `command` carry "?" in the value place.
    void answerQuestionMark(const std::string& command, int times);
    // The next `times` group "D" requests get "#D,!;"; a negative count: all of them.
    void setBusy(int times);
    // Refuse: "#9" uploads, "#7,LS" applies, "#D,e" deletes, "#D,d,<d>,<f>" changes, "#D,w" writes.
    void setRefuse(const std::string& commandPrefix, bool refuse);
    // Replies to requests are not sent at all.
    void setSilent(bool silent);
    // `answers` more requests are answered, then none (silent from then on).
    void setSilentAfter(int answers);
    // Every reply is readable that long after its command.
    void setAnswerDelay(std::chrono::milliseconds delay);
    // The next reply is held back for `reads` read calls (each a time-out), then sent: a late reply.
    void delayNextReply(int reads);
    // Extra bytes queued now, as if left over from an earlier exchange.
    void injectJunk(const Bytes& junk);
    // Appended to the next reply, in the same stream (more bytes than announced, say).
    void appendToNextReply(const Bytes& extra);
    // Gone now, or after `packets` more packets have been read (mid-reply).
    void unplug();
    void unplugAfterPackets(int packets);
    // Gone after the first packet of the next reply that takes more than one packet.
    void unplugInLongReply();
    bool unplugged() const;
    // A write reports fewer bytes sent than asked (once).
    void shortWriteOnce();
    // Called for every received command (outside the meter's lock).
    void setCommandHook(std::function<void(const std::string&)> hook);
    // Whether a full last packet is followed by a zero-length packet (default true).
    void setZeroLengthPackets(bool on);
    // Keep the log of received commands (default true; benchmarks and the meters of a running
    // simulated service switch it off).
    void setRecordCommands(bool on);

private:
    struct Packet {
        Bytes data;
        SimClock::time_point readyAt;
        bool lastOfReply = false;
    };

    void process();                                  // handles complete commands in the input buffer; lock held
    std::string answer(const std::string& command);  // lock held; "" means no reply
    Bytes answerBinary(const std::string& command, bool& binary);  // lock held
    std::string handleD(const std::string& command);
    std::string loadStoredSetup(const std::string& command);
    void storeSetup(const Bytes& setup);
    // The setup name of a setup file written to or deleted from the setup folder; none otherwise.
    std::optional<std::string> setupFileName(const std::string& fileName) const;
    void makeActive(const Bytes& setup);
    Bytes spectrumReply();
    void queueReply(Bytes reply);
    void queueAt(Bytes reply, SimClock::time_point readyAt);
    static std::string group(const std::string& command);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<SimClock> clock_;
    SimModel model_;
    SimFileSystem fs_;
    Bytes input_;
    std::deque<Packet> output_;
    std::vector<std::string> commands_;
    std::vector<std::string> pendingHooks_;
    Bytes lastUpload_;
    std::map<std::string, Bytes> answers_;
    // The setups the meter holds, by name: its own, uploads and setup files of the setup disk.
    std::map<std::string, Bytes> storedSetups_;
    std::map<std::string, int> questionMarks_;
    std::map<std::string, bool> refuse_;
    int busy_ = 0;
    bool silent_ = false;
    std::optional<int> answersLeft_;
    std::chrono::milliseconds answerDelay_{0};
    int delayReads_ = 0;
    int delayPending_ = 0;
    Bytes appendNext_;
    bool unplugged_ = false;
    int unplugAfter_ = -1;
    bool unplugInLongReply_ = false;
    bool shortWrite_ = false;
    bool zlp_ = true;
    bool record_ = true;
    // Steps of the moving values: one per results and per spectrum answer while measuring.
    std::uint64_t resultsStep_ = 0;
    std::uint64_t spectrumStep_ = 0;
    std::function<void(const std::string&)> hook_;
};

}  // namespace orva::sim
