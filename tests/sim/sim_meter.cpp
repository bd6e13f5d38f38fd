/*
 * Plays the meter behind a packet pipe. write() appends bytes to input_ and process() cuts
 * complete commands out of it, carries them out and queues the replies as packets; readPacket()
 * hands these out one at a time, subject to delays and a planned unplugging. A reply comes from a
 * fixed answer, the file system or the model, in that order of precedence for most commands. The
 * state sits behind mutex_, which public methods take and private ones expect to be held.
 */
#include "sim/sim_meter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"
#include "sim/sim_answers.hpp"
#include "sim/sim_meter_files.hpp"

namespace orva::sim {

namespace {

// Ten digits at most keep v far from overflowing before the range check: "4294967295" passes,
// "4294967296" does not. An empty text or a sign is refused, and `out` is left untouched on
// failure.
bool toU32(const std::string& s, std::uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// ---------------- file system ----------------

SimFileSystem::SimFileSystem() {
    // Both roots are entered directly under their fixed addresses, without drawing a number from
    // next_ or joining a parent's children.
    SimNode work;
    work.name = "DATA";
    work.isFolder = true;
    work.address = kWorkingRoot;
    nodes_[kWorkingRoot] = work;
    SimNode setups;
    setups.name = "SETUP";
    setups.isFolder = true;
    setups.address = kSetupRoot;
    nodes_[kSetupRoot] = setups;
}

// The parent must exist already, as at() throws for an unknown address. Names are stored in upper
// case, which find() relies on, and a name already present is not checked for.
std::uint32_t SimFileSystem::addFolder(std::uint32_t parent, const std::string& name) {
    SimNode n;
    n.name = upper(name);
    n.isFolder = true;
    n.address = next_++;
    n.parent = parent;
    nodes_[n.address] = n;
    nodes_.at(parent).children.push_back(n.address);
    return n.address;
}

std::uint32_t SimFileSystem::addFile(std::uint32_t parent, const std::string& name, Bytes data) {
    SimNode n;
    n.name = upper(name);
    n.address = next_++;
    n.parent = parent;
    n.data = std::move(data);
    nodes_[n.address] = n;
    nodes_.at(parent).children.push_back(n.address);
    return n.address;
}

SimNode* SimFileSystem::node(std::uint32_t address) {
    auto it = nodes_.find(address);
    return it == nodes_.end() ? nullptr : &it->second;
}

const SimNode* SimFileSystem::node(std::uint32_t address) const {
    auto it = nodes_.find(address);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Ignores the case of `name` and passes over deleted nodes, so after a file is replaced the living
// one is found. Of two living nodes with one name the first added wins.
SimNode* SimFileSystem::find(std::uint32_t folder, const std::string& name) {
    SimNode* f = node(folder);
    if (!f || !f->isFolder) return nullptr;
    for (auto a : f->children) {
        SimNode* c = node(a);
        if (c && !c->deleted && c->name == upper(name)) return c;
    }
    return nullptr;
}

// Builds a 32-byte FAT directory entry with an 8.3 name. Base and extension are padded with spaces
// and cut at 8 and 3 characters, so "A.WAV" becomes "A", seven spaces and "WAV".
Bytes SimFileSystem::encodeEntry(const SimNode& n, const std::string& nameOverride) {
    Bytes e(32, 0);
    const std::string full = nameOverride.empty() ? n.name : nameOverride;
    std::string base = full;
    std::string ext;
    // The dot names are kept whole; splitting "." at its dot would leave both parts empty.
    if (full != "." && full != "..") {
        const auto dot = full.rfind('.');
        if (dot != std::string::npos) {
            base = full.substr(0, dot);
            ext = full.substr(dot + 1);
        }
    }
    for (int i = 0; i < 8; ++i)
        e[static_cast<std::size_t>(i)] =
            i < static_cast<int>(base.size()) ? static_cast<std::uint8_t>(base[static_cast<std::size_t>(i)]) : ' ';
    for (int i = 0; i < 3; ++i)
        e[static_cast<std::size_t>(8 + i)] =
            i < static_cast<int>(ext.size()) ? static_cast<std::uint8_t>(ext[static_cast<std::size_t>(i)]) : ' ';
    // FAT marks a deleted entry by overwriting the first character of its name; the rest of the
    // entry stays readable.
    if (n.deleted) e[0] = 0xE5;
    e[11] = n.isFolder ? 0x10 : 0x20;
    // Seconds are stored in steps of two: 10:30:20 gives 20480 + 960 + 10 = 0x53CA, written low
    // byte first as CA 53.
    const unsigned t = static_cast<unsigned>((n.hour << 11) | (n.minute << 5) | (n.second / 2));
    // Years count from 1980 and have seven bits: 5 March 2024 gives (44 << 9) + (3 << 5) + 5 =
    // 0x5865. An earlier year would not fit the field.
    const unsigned d = static_cast<unsigned>(((n.year - 1980) << 9) | (n.month << 5) | n.day);
    e[14] = t & 0xFF;
    e[15] = (t >> 8) & 0xFF;
    e[16] = d & 0xFF;
    e[17] = (d >> 8) & 0xFF;
    // The address takes the place of the FAT start cluster, whose high half lies apart from the
    // low one: 0x00012345 puts 01 00 here and 45 23 at offset 26.
    e[20] = (n.address >> 16) & 0xFF;
    e[21] = (n.address >> 24) & 0xFF;
    e[26] = n.address & 0xFF;
    e[27] = (n.address >> 8) & 0xFF;
    // FAT directories state size 0, so a reader cannot learn a folder's length from its entry.
    const std::uint32_t size = n.isFolder ? 0 : static_cast<std::uint32_t>(n.size());
    for (int i = 0; i < 4; ++i) e[static_cast<std::size_t>(28 + i)] = (size >> (8 * i)) & 0xFF;
    return e;
}

// Lists the children in the order they were added, deleted ones included. An unknown address or a
// file gives no bytes at all, while an empty root still gives its end entry.
Bytes SimFileSystem::directory(std::uint32_t folder) const {
    Bytes out;
    const SimNode* f = node(folder);
    if (!f || !f->isFolder) return out;
    if (folder != kWorkingRoot && folder != kSetupRoot) {
        const Bytes self = encodeEntry(*f, ".");
        out.insert(out.end(), self.begin(), self.end());
        // A copy of the folder with only the address exchanged, so ".." points upwards but carries
        // this folder's own date and time.
        SimNode parent = *f;
        parent.address = f->parent;
        const Bytes up = encodeEntry(parent, "..");
        out.insert(out.end(), up.begin(), up.end());
    }
    for (auto a : f->children) {
        const SimNode* c = node(a);
        if (!c) continue;
        const Bytes e = encodeEntry(*c);
        out.insert(out.end(), e.begin(), e.end());
    }
    // An entry of zeros ends a FAT directory.
    out.insert(out.end(), 32, 0);
    return out;
}

// Must follow the layout of directory(): 64 bytes for "." and ".." outside the roots, then 32 for
// each child, deleted or not. The third child of a subfolder lies at 64 + 2 * 32 = 128. An unknown
// address gives 0, the same as the first child of a root.
std::uint32_t SimFileSystem::entryOffset(std::uint32_t address) const {
    const SimNode* n = node(address);
    if (!n) return 0;
    const SimNode* p = node(n->parent);
    if (!p) return 0;
    std::uint32_t offset = (n->parent != kWorkingRoot && n->parent != kSetupRoot) ? 64 : 0;
    for (auto a : p->children) {
        if (a == address) return offset;
        offset += 32;
    }
    return 0;
}

// ---------------- meter ----------------

SimMeter::SimMeter(SimModel model, std::shared_ptr<SimClock> clock)
    : clock_(clock ? std::move(clock) : SimClock::instant()), model_(std::move(model)) {
    // A setup given by the model is kept as it is; otherwise one is encoded from the settings. The
    // device code is the type read as a number, or 0 when it is no number or exceeds 65535.
    if (model_.setup.empty()) {
        std::uint16_t code = 0;
        std::uint32_t number = 0;
        if (toU32(model_.type, number) && number <= 0xFFFF) code = static_cast<std::uint16_t>(number);
        model_.setup = encodeSetup(model_.settings, model_.setupName, code, model_.setupLength, model_.effectiveSeed());
    }
    // Stored under its name as well, so that "#7,LS," can return to it after another setup was
    // loaded.
    if (!model_.setupName.empty()) storedSetups_[model_.setupName] = model_.setup;
    // The fault settings are copied once. From here on the meter's own setters change them, and
    // updateModel() on the same fields has no effect on a running meter.
    busy_ = model_.busyAnswers;
    answersLeft_ = model_.answersBeforeSilence;
    answerDelay_ = model_.answerDelay;
    unplugAfter_ = model_.unplugAfterPackets;
    unplugInLongReply_ = model_.unplugInLongReply;
    // Ready at once, without the answer delay, so it is read ahead of the first reply.
    if (!model_.junk.empty()) queueAt(model_.junk, clock_->now());
}

// Returns a copy taken under the lock, so the caller can look at it while commands go on changing
// the meter.
SimModel SimMeter::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

// The change runs with the mutex held, so no command is answered from a half-changed model.
void SimMeter::updateModel(const std::function<void(SimModel&)>& change) {
    std::lock_guard lock(mutex_);
    change(model_);
}

void SimMeter::withFileSystem(const std::function<void(SimFileSystem&)>& change) {
    std::lock_guard lock(mutex_);
    change(fs_);
}

bool SimMeter::running() const {
    std::lock_guard lock(mutex_);
    return model_.running;
}

Bytes SimMeter::activeSetup() const {
    std::lock_guard lock(mutex_);
    return model_.setup;
}

std::vector<std::string> SimMeter::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::size_t SimMeter::commandCount() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
}

void SimMeter::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

Bytes SimMeter::lastUploadBytes() const {
    std::lock_guard lock(mutex_);
    return lastUpload_;
}

void SimMeter::setAnswer(const std::string& command, const std::string& reply) {
    setRawAnswer(command, toBytes(reply));
}

// The key is the whole command with its ";". A fixed answer comes before busy and question-mark
// answers; an empty one leaves the command unanswered. Uploads ("#9," and "#D,w,") do not consult
// this table.
void SimMeter::setRawAnswer(const std::string& command, Bytes reply) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(reply);
}

void SimMeter::clearAnswer(const std::string& command) {
    std::lock_guard lock(mutex_);
    answers_.erase(command);
}

// The next `times` requests with exactly this text are refused, then the normal answer returns. A
// fixed answer for the same command goes first and uses up no refusal.
void SimMeter::answerQuestionMark(const std::string& command, int times) {
    std::lock_guard lock(mutex_);
    questionMarks_[command] = times;
}

// A positive count wears off with each busy answer, 0 ends it, and a negative value lasts until
// the next call.
void SimMeter::setBusy(int times) {
    std::lock_guard lock(mutex_);
    busy_ = times;
}

// The key has to be one that the handlers look up: "#9", "#D,w", "#D,R", "#D,e", "#7,LS", or a
// full folder change such as "#D,d," with its disk and address. Longer or shorter texts are not
// matched.
void SimMeter::setRefuse(const std::string& prefix, bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_[prefix] = refuse;
}

// Commands are still carried out and recorded while silent; just their replies are dropped.
void SimMeter::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void SimMeter::setSilentAfter(int answers) {
    std::lock_guard lock(mutex_);
    answersLeft_ = std::max(0, answers);
}

void SimMeter::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answerDelay_ = delay;
}

// Takes hold when the next reply is queued, not now. With 2, the two reads after that reply time
// out and the third may receive it.
void SimMeter::delayNextReply(int reads) {
    std::lock_guard lock(mutex_);
    delayReads_ = reads;
}

// Joins the end of the queue without any delay of its own, but packets already waiting there are
// still read first.
void SimMeter::injectJunk(const Bytes& junk) {
    {
        std::lock_guard lock(mutex_);
        queueAt(junk, clock_->now());
    }
    wake_.notify_all();
}

void SimMeter::appendToNextReply(const Bytes& extra) {
    std::lock_guard lock(mutex_);
    appendNext_ = extra;
}

void SimMeter::unplug() {
    {
        std::lock_guard lock(mutex_);
        unplugged_ = true;
    }
    // A read waiting for a reply ends as a transfer to a removed device does.
    wake_.notify_all();
}

// With 2, two packets are delivered and the read that would bring the third reports the device
// gone. 0 does so at the next packet; a negative count plans nothing.
void SimMeter::unplugAfterPackets(int packets) {
    std::lock_guard lock(mutex_);
    unplugAfter_ = packets;
}

void SimMeter::unplugInLongReply() {
    std::lock_guard lock(mutex_);
    unplugInLongReply_ = true;
}

bool SimMeter::unplugged() const {
    std::lock_guard lock(mutex_);
    return unplugged_;
}

void SimMeter::shortWriteOnce() {
    std::lock_guard lock(mutex_);
    shortWrite_ = true;
}

void SimMeter::setCommandHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void SimMeter::setRecordCommands(bool on) {
    std::lock_guard lock(mutex_);
    record_ = on;
}

void SimMeter::setZeroLengthPackets(bool on) {
    std::lock_guard lock(mutex_);
    zlp_ = on;
}

// Commands completed by this data are carried out before the call returns, so their replies are
// already queued. A command may arrive in pieces over several writes.
PipeResult SimMeter::write(std::span<const std::uint8_t> data, std::chrono::milliseconds) {
    std::vector<std::string> hooks;
    std::function<void(const std::string&)> hook;
    PipeResult result;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) return {PipeStatus::noDevice, 0};
        std::size_t n = data.size();
        // Takes half and reports it: of 9 bytes 4 are kept, and the caller has to send the other
        // 5. A single byte cannot be halved and leaves the request standing for a later write.
        if (shortWrite_ && n > 1) {
            shortWrite_ = false;
            n = n / 2;
        }
        input_.insert(input_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        result.transferred = n;
        process();
        // Taken out under the lock and run after it is released, so a hook can call the meter's
        // own methods without blocking on its mutex.
        hooks.swap(pendingHooks_);
        hook = hook_;
    }
    wake_.notify_all();
    if (hook) {
        for (const auto& c : hooks) hook(c);
    }
    return result;
}

PipeResult SimMeter::readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = clock_->now() + timeout;
    // A held-back reply costs the reader its whole time-out, as silence does.
    const bool heldBack = delayPending_ > 0;
    // Counts reads, not time: each held-back read uses up one and leaves the queue untouched.
    if (heldBack) --delayPending_;
    for (;;) {
        // Looked at before the queue, so packets still waiting are lost once the meter is
        // unplugged.
        if (unplugged_) return {PipeStatus::noDevice, 0};
        const auto now = clock_->now();
        // Only the front packet is examined; one that is not ready holds up those behind it, which
        // keeps replies in order.
        if (!heldBack && !output_.empty() && output_.front().readyAt <= now) break;
        if (now >= deadline) return {PipeStatus::timeout, 0};
        auto until = deadline;
        // Nothing announces that a delayed packet has become ready, so the wait must end by itself
        // at that moment.
        if (!heldBack && !output_.empty()) until = std::min(until, output_.front().readyAt);
        clock_->waitUntil(lock, wake_, until);
    }
    // Checked once a packet is ready, so the device goes in place of a packet and not while the
    // line is quiet.
    if (unplugAfter_ == 0) {
        unplugged_ = true;
        return {PipeStatus::noDevice, 0};
    }
    if (unplugAfter_ > 0) --unplugAfter_;
    Packet packet = std::move(output_.front());
    output_.pop_front();
    // The first packet with more of its reply to come is still delivered; the count of 0 then
    // removes the device at the next one.
    if (unplugInLongReply_ && !packet.lastOfReply) {
        unplugInLongReply_ = false;
        unplugAfter_ = 0;
    }
    // The packet has left the queue already, so bytes beyond a smaller buffer are dropped and not
    // kept for the next read.
    const std::size_t n = std::min(packet.data.size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), packet.data.data(), n);
    return {PipeStatus::ok, n};
}

void SimMeter::queueReply(Bytes reply) {
    // The extra bytes are joined before the reply is cut into packets, so they can share its last
    // packet.
    if (!appendNext_.empty()) {
        reply.insert(reply.end(), appendNext_.begin(), appendNext_.end());
        appendNext_.clear();
    }
    queueAt(std::move(reply), clock_->now() + answerDelay_);
    // The count moves to delayPending_ only now, so reads made before this reply was queued do not
    // use it up.
    if (delayReads_ > 0) {
        delayPending_ = delayReads_;
        delayReads_ = 0;
    }
}

// Cuts the reply into packets that share one ready time; a reply of two and a half packets makes
// three, the last one short.
void SimMeter::queueAt(Bytes reply, SimClock::time_point readyAt) {
    for (std::size_t i = 0; i < reply.size(); i += kPacketSize) {
        const std::size_t n = std::min(kPacketSize, reply.size() - i);
        output_.push_back(
            {Bytes(reply.begin() + static_cast<std::ptrdiff_t>(i), reply.begin() + static_cast<std::ptrdiff_t>(i + n)),
             readyAt, false});
    }
    // A reader that waits for a short packet could not see the end of a reply filling its last
    // packet exactly, so an empty one follows.
    if (zlp_ && !reply.empty() && reply.size() % kPacketSize == 0) output_.push_back({Bytes(), readyAt, false});
    // Set after the empty packet, which then counts as the last. An empty reply queues nothing,
    // and the back of the queue would belong to another reply.
    if (!reply.empty()) output_.back().lastOfReply = true;
}

// The text between "#" and the first "," or ";": "#1,S?;" gives "1" and "#D,d,?;" gives "D".
std::string SimMeter::group(const std::string& command) {
    std::string g;
    for (std::size_t i = 1; i < command.size() && command[i] != ',' && command[i] != ';'; ++i) g += command[i];
    return g;
}

// Handles one command per round until the input holds no complete one; what is left waits for the
// next write. Each return inside the loop must leave input_ as it is, or a command sent in pieces
// would be lost.
void SimMeter::process() {
    for (;;) {
        // Junk before a command is dropped, as the meter's parser does.
        auto hash = std::find(input_.begin(), input_.end(), static_cast<std::uint8_t>('#'));
        input_.erase(input_.begin(), hash);
        if (input_.empty()) return;
        // Positions found in the text are used on input_ too, so one byte has to stay one
        // character.
        const std::string text = latin1(input_);
        std::string command;
        Bytes payload;
        std::size_t consumed = 0;
        if (text.rfind("#9,", 0) == 0) {
            // "#9,<mode>,<count>," then <count> bytes
            const auto c1 = text.find(',', 3);
            const auto c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
            if (c2 == std::string::npos) return;
            std::uint32_t count = 0;
            // Without a readable count the payload has no known end, so the head alone is taken as
            // the command.
            if (!toU32(text.substr(c1 + 1, c2 - c1 - 1), count)) {
                command = text.substr(0, c2 + 1);
                consumed = c2 + 1;
            } else {
                // "#9,0,4," is 7 characters long, so this upload is complete at 7 + 4 = 11 bytes.
                if (text.size() < c2 + 1 + count) return;
                command = text.substr(0, c2 + 1);
                payload.assign(input_.begin() + static_cast<std::ptrdiff_t>(c2 + 1),
                               input_.begin() + static_cast<std::ptrdiff_t>(c2 + 1 + count));
                consumed = c2 + 1 + count;
            }
        } else {
            const auto semi = text.find(';');
            if (semi == std::string::npos) return;
            command = text.substr(0, semi + 1);
            consumed = semi + 1;
            // The file's bytes follow the ";" and their count is the last field but one: in
            // "#D,w,A.KXT,3,0;" it is 3, so three more bytes belong to the command.
            if (command.rfind("#D,w,", 0) == 0) {
                const auto parts = splitText(command.substr(0, command.size() - 1), ',');
                std::uint32_t count = 0;
                if (parts.size() >= 5 && toU32(parts[parts.size() - 2], count)) {
                    if (text.size() < consumed + count) return;
                    payload.assign(input_.begin() + static_cast<std::ptrdiff_t>(consumed),
                                   input_.begin() + static_cast<std::ptrdiff_t>(consumed + count));
                    consumed += count;
                }
            }
        }
        // Removed before the command is carried out, payload included, so a "#" or ";" within the
        // payload is not taken for a command.
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (record_) commands_.push_back(command);
        if (hook_) pendingHooks_.push_back(command);
        // An upload of no bytes counts as well and empties the record of the one before.
        if (!payload.empty() || command.rfind("#9,", 0) == 0 || command.rfind("#D,w,", 0) == 0) lastUpload_ = payload;

        Bytes reply;
        // Uploads carry their bytes; everything else is answered from the command text.
        if (command.rfind("#9,", 0) == 0) {
            bool refused = refuse_["#9"];
            if (!refused) {
                // An uploaded setup is both kept under its own name and made the active one; a
                // refused upload does neither.
                storeSetup(payload);
                makeActive(payload);
            }
            reply = toBytes(refused ? "#9,?;" : "#9;");
        } else if (command.rfind("#D,w,", 0) == 0) {
            const auto parts = splitText(command.substr(0, command.size() - 1), ',');
            bool refused = refuse_["#D,w"] || parts.size() < 5;
            if (!refused) {
                const std::string name = parts[2];
                // The replaced file is marked and not removed, so its slot in the listing remains
                // and the offsets of the files after it do not move.
                if (SimNode* old = fs_.find(fs_.workingFolder, name)) old->deleted = true;
                fs_.addFile(fs_.workingFolder, name, payload);
                // A setup file on the setup disk is a stored setup the meter can load by name.
                if (auto setup = setupFileName(name)) storedSetups_[*setup] = setupRecordOf(payload);
            }
            reply = toBytes(refused ? "#D,w,?;" : "#D,w;");
        } else {
            bool binary = false;
            reply = answerBinary(command, binary);
            // Asked only when answerBinary() did not claim the command; a claimed one may have an
            // empty reply, which must stay empty.
            if (!binary) reply = toBytes(answer(command));
        }
        // The command has taken effect by now. Commands without a reply, such as "#1,S1;", stop
        // here and do not count against answersLeft_.
        if (silent_ || reply.empty()) continue;
        // Unset means no limit. At 0 replies are dropped, yet commands go on being carried out.
        if (answersLeft_) {
            if (*answersLeft_ == 0) continue;
            --*answersLeft_;
        }
        queueReply(std::move(reply));
    }
}

// A setup without a name could not be asked for by name, so it is not stored.
void SimMeter::storeSetup(const Bytes& setup) {
    const std::string name = setupName(setup);
    if (!name.empty()) storedSetups_[name] = setup;
}

// Gives the setup's name only while the setup folder is the working one: "A.KXT" there gives "A".
// The name needs at least one character before the ending, which may be all upper or all lower
// case.
std::optional<std::string> SimMeter::setupFileName(const std::string& fileName) const {
    if (fs_.workingFolder != fs_.setupFolder || fileName.size() <= 4) return std::nullopt;
    const std::string ext = fileName.substr(fileName.size() - 4);
    if (ext != ".KXT" && ext != ".kxt") return std::nullopt;
    return fileName.substr(0, fileName.size() - 4);
}

void SimMeter::makeActive(const Bytes& setup) {
    model_.setup = setup;
    // A setup of this meter's own layout brings its settings; any other keeps the meter as it was.
    if (auto settings = decodeSetup(setup)) model_.settings = *settings;
    const std::string name = setupName(setup);
    if (!name.empty()) model_.setupName = name;
}

std::string SimMeter::loadStoredSetup(const std::string& command) {
    // Drops the six characters of "#7,LS," and the final ";": "#7,LS,AB;" has 9, so two are taken
    // from position 6, "AB".
    const std::string name = command.substr(6, command.size() - 7);
    if (refuse_["#7,LS"]) return "#7,LS,?;";
    Bytes record;
    // A stored setup goes before a file of that name. The file is the fallback for one placed in
    // the setup folder without an upload.
    if (const auto stored = storedSetups_.find(name); stored != storedSetups_.end()) {
        record = stored->second;
    } else if (const SimNode* file = fs_.find(fs_.setupFolder, name + ".KXT")) {
        record = setupRecordOf(file->data);
    }
    // Too short to hold a name and a device code: no setup a meter would load.
    if (record.size() < setup_layout::kCodeOffset + 2) return "#7,LS,?;";
    makeActive(record);
    // Set after makeActive(), so the name asked for wins over the one written inside the record.
    model_.setupName = name;
    // A new setup ends the measurement that ran on the old one.
    model_.running = false;
    return "#7,LS;";
}

// The reply is "#3;", a marker byte, the length in bytes and the levels, each two bytes with the
// low one first.
Bytes SimMeter::spectrumReply() {
    Bytes r = toBytes("#3;");
    std::vector<std::int16_t> levels;
    if (model_.spectrum) {
        levels = *model_.spectrum;
    } else {
        levels = spectrumLevels(model_, spectrumStep_);
        // The step advances while measuring, so successive requests differ; a stopped meter
        // repeats its last step. A fixed spectrum leaves the step alone.
        if (model_.running) ++spectrumStep_;
    }
    if (levels.empty()) {
        r.insert(r.end(), {0x20, 0, 0});
        return r;
    }
    // The largest even number that fits the 16-bit length, room for 32767 levels; further ones are
    // cut. 300 levels give 600 = 0x0258, sent as 58 02.
    const std::size_t n = std::min<std::size_t>(levels.size() * 2, 0xFFFE);
    r.push_back(model_.spectrumMarker);
    r.push_back(static_cast<std::uint8_t>(n & 0xFF));
    r.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    for (std::size_t i = 0; i < n / 2; ++i) {
        // Keeps the two's complement bits of negative levels: -5 becomes 0xFFFB, sent as FB FF.
        const auto u = static_cast<std::uint16_t>(levels[i]);
        r.push_back(static_cast<std::uint8_t>(u & 0xFF));
        r.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return r;
}

Bytes SimMeter::answerBinary(const std::string& command, bool& binary) {
    binary = true;
    // `binary` stays true even for an empty fixed answer, which keeps answer() from supplying a
    // normal one.
    if (auto it = answers_.find(command); it != answers_.end()) return it->second;
    if (command == model_.spectrumCommand) return spectrumReply();
    if (command == "#4,4;") {
        Bytes r = toBytes("#4,4,DAT;");
        r.insert(r.end(), model_.setup.begin(), model_.setup.end());
        return r;
    }
    // While busy, a read is not claimed here and falls through to handleD(), which gives the busy
    // answer and counts it.
    if (command.rfind("#D,r,0,", 0) == 0 && busy_ == 0) {
        const auto parts = splitText(command.substr(0, command.size() - 1), ',');
        std::uint32_t addr = 0, off = 0, len = 0;
        if (parts.size() != 6 || !toU32(parts[3], addr) || !toU32(parts[4], off) || !toU32(parts[5], len)) {
            return toBytes("#D,r,?;");
        }
        const SimNode* n = fs_.node(addr);
        if (!n || n->deleted) return toBytes("#D,r,?;");
        const Bytes data = n->isFolder ? fs_.folderSlice(addr, off, len) : simFileSlice(*n, off, len);
        // The head states how many bytes really follow, which can differ from the length asked
        // for.
        Bytes r = toBytes("#D,r,0," + parts[3] + "," + parts[4] + "," + std::to_string(data.size()) + ";");
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    binary = false;
    return {};
}

// The first match decides: planned question marks, the file system, the model's extra answers, its
// own queries, then the built-in ones. An extra answer therefore cannot replace a "#D" reply.
std::string SimMeter::answer(const std::string& command) {
    if (auto q = questionMarks_.find(command); q != questionMarks_.end() && q->second > 0) {
        --q->second;
        // A command that ends in "?;" is its own refusal and is sent back whole; "#7,BS;" becomes
        // "#7,BS,?;".
        if (command.size() >= 2 && command.compare(command.size() - 2, 2, "?;") == 0) return command;
        return command.substr(0, command.size() - 1) + ",?;";
    }
    const std::string g = group(command);
    const SimModel& m = model_;
    if (g == "D") return handleD(command);
    if (auto it = m.extra.find(command); it != m.extra.end()) return it->second;
    if (auto own = modelQueryAnswer(m, command)) return *own;
    if (command == "#1,N?;") return "#1,N" + m.serial + ";";
    if (command == "#1,U?;") return "#1,U" + m.type + ";";
    if (command == "#7,US;") return "#7,US," + m.subtype + ";";
    if (command == "#1,S?;") return std::string("#1,S") + (m.running ? "1" : "0") + ";";
    // Starting and stopping give no reply, so a caller learns the result by asking "#1,S?;".
    if (command == "#1,S1;" || command == "#1,S0;") {
        model_.running = command == "#1,S1;";
        return "";
    }
    if (command == "#1,W?;") return "#1,W" + m.firmware + ";";
    // A value set in the model wins; otherwise the answer follows the settings and changes when
    // another setup is loaded.
    if (command == "#1,D?;") return "#1,D" + m.integrationPeriod.value_or(m.settings.integrationPeriod) + ";";
    if (command == "#1,M?;") return "#1,M" + m.spectrumType.value_or(m.settings.spectrumType) + ";";
    if (command == "#1;") return m.general ? *m.general : generalAnswer(m);
    if (command == "#7,NS;") return "#7,NS," + std::to_string(m.memorySize) + ";";
    if (command == "#7,NF;") return "#7,NF," + std::to_string(m.freeMemory) + ";";
    if (command == "#7,UN;") return "#7,UN," + m.deviceName + ";";
    if (command == "#7,BS;") return "#7,BS," + m.battery + ";";
    if (command == "#7,RT;") return m.clock ? *m.clock : clockAnswer();
    if (command == "#7,LW;") return "#7,LW;";
    if (command == "#7,LB;") return "#7,LB;";
    if (command.rfind("#7,LS,", 0) == 0) return loadStoredSetup(command);
    if (command == "#4,4,?;") return "#4,4," + std::to_string(m.setup.size()) + ";";
    if (g == "2") {
        // The ending decides first, so a request with ",?;" uses the vibration answer even if it
        // begins with "#2,a,".
        const bool vibrationRequest = command.size() >= 4 && command.compare(command.size() - 3, 3, ",?;") == 0;
        const bool averaged = command.rfind("#2,a,", 0) == 0;
        const auto& fixed = vibrationRequest ? m.vibrations : averaged ? m.averaged : m.results;
        if (fixed) return *fixed;
        const std::string reply = resultsAnswer(m, command, resultsStep_);
        // Results move on with each request while measuring; averaged requests leave the step as
        // it is, so they do not disturb the sequence.
        if (!averaged && m.running) ++resultsStep_;
        return reply;
    }
    // Unknown commands are refused with their group alone: "#5,X;" gives "#5,?;".
    return "#" + g + ",?;";
}

std::string SimMeter::handleD(const std::string& command) {
    // Checked before any parsing, so a busy meter changes nothing. A negative count is not used
    // up.
    if (busy_ != 0) {
        if (busy_ > 0) --busy_;
        return "#D,!;";
    }
    if (command == "#D,d,?;") {
        return "#D,d," + fs_.workingDisk + "," + std::to_string(fs_.workingFolder) + ",0;";
    }
    if (command == "#D,s,?;") return "#D,s," + fs_.setupDisk + "," + std::to_string(fs_.setupFolder) + ",0;";
    if (command == "#D,W;" || command == "#D,L;") {
        const bool wav = command == "#D,W;";
        const SimNode* f = nullptr;
        if (SimNode* folder = fs_.node(fs_.workingFolder)) {
            // Runs through all children without stopping at a match, so the living file added last
            // is the one reported.
            for (auto a : folder->children) {
                const SimNode* c = fs_.node(a);
                if (!c || c->deleted || c->isFolder) continue;
                const auto dot = c->name.rfind('.');
                const std::string ext = dot == std::string::npos ? "" : c->name.substr(dot + 1);
                if ((wav && ext == "WAV") || (!wav && ext == "KXL")) f = c;
            }
        }
        if (!f) return wav ? "#D,W,?;" : "#D,L,?;";
        std::optional<SimNextRecording> next;
        if (f->content) {
            // The query is passed on before the end is asked about, so this very request can be
            // the one that ends the recording. Without a next recording the measurement stops too.
            f->content->recordingQueried(model_.running);
            if (f->content->recordingEnded()) {
                next = f->content->takeNextRecording();
                if (!next) model_.running = false;
            }
        }
        const std::string reply = std::string("#D,") + (wav ? "W" : "L") + "," + f->name + "," +
                                  std::to_string(f->size()) + "," + std::to_string(f->address) + ",0," +
                                  std::to_string(fs_.entryOffset(f->address)) + ";";
        // Ended with this answer: the next one names the new file.
        if (next && model_.running) addSimFile(fs_, next->path, next->content);
        return reply;
    }
    const auto parts = splitText(command.substr(0, command.size() - 1), ',');
    if (parts.size() == 4 && parts[1] == "d") {
        std::uint32_t folder = 0;
        const SimNode* n = toU32(parts[3], folder) ? fs_.node(folder) : nullptr;
        // A refused change leaves the working folder and disk as they were. The refusal key holds
        // disk and address exactly as sent.
        if (!n || !n->isFolder || refuse_["#D,d," + parts[2] + "," + parts[3]]) return "#D,d,?;";
        // Later uploads, deletions and the "#D,W;" and "#D,L;" queries work in this folder.
        fs_.workingFolder = folder;
        fs_.workingDisk = parts[2];
        return "#D,d;";
    }
    if (parts.size() == 6 && parts[1] == "R") {
        // Whether the meter records into the file: "0" while it does, "1" for a closed file.
        std::uint32_t address = 0;
        const SimNode* n = toU32(parts[3], address) ? fs_.node(address) : nullptr;
        if (!n || n->isFolder || refuse_["#D,R"]) return "#D,R,?;";
        // A file without generated content counts as closed, and so does each file once the
        // measurement has stopped.
        const bool recording = model_.running && n->content && n->content->isRecording();
        return "#D,R,0," + parts[3] + ",0," + (recording ? "0" : "1") + ";";
    }
    if (parts.size() == 3 && parts[1] == "e") {
        // Looks only at living files of the working folder, so deleting the same file twice is
        // refused the second time.
        SimNode* n = fs_.find(fs_.workingFolder, parts[2]);
        if (!n || n->isFolder || refuse_["#D,e"]) return "#D,e,?;";
        n->deleted = true;
        // The stored setup goes with its file, otherwise "#7,LS," could still load it.
        if (auto setup = setupFileName(parts[2])) storedSetups_.erase(*setup);
        return "#D,e;";
    }
    return "#D,?;";
}

}  // namespace orva::sim
