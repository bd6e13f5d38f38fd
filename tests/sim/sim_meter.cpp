#include "sim/sim_meter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"
#include "sim/sim_meter_files.hpp"

namespace orva::sim {

namespace {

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

SimNode* SimFileSystem::find(std::uint32_t folder, const std::string& name) {
    SimNode* f = node(folder);
    if (!f || !f->isFolder) return nullptr;
    for (auto a : f->children) {
        SimNode* c = node(a);
        if (c && !c->deleted && c->name == upper(name)) return c;
    }
    return nullptr;
}

Bytes SimFileSystem::encodeEntry(const SimNode& n, const std::string& nameOverride) {
    Bytes e(32, 0);
    const std::string full = nameOverride.empty() ? n.name : nameOverride;
    std::string base = full;
    std::string ext;
    if (full != "." && full != "..") {
        const auto dot = full.rfind('.');
        if (dot != std::string::npos) {
            base = full.substr(0, dot);
            ext = full.substr(dot + 1);
        }
    }
    for (int i = 0; i < 8; ++i) e[static_cast<std::size_t>(i)] = i < static_cast<int>(base.size()) ? static_cast<std::uint8_t>(base[static_cast<std::size_t>(i)]) : ' ';
    for (int i = 0; i < 3; ++i) e[static_cast<std::size_t>(8 + i)] = i < static_cast<int>(ext.size()) ? static_cast<std::uint8_t>(ext[static_cast<std::size_t>(i)]) : ' ';
    if (n.deleted) e[0] = 0xE5;
    e[11] = n.isFolder ? 0x10 : 0x20;
    const unsigned t = static_cast<unsigned>((n.hour << 11) | (n.minute << 5) | (n.second / 2));
    const unsigned d = static_cast<unsigned>(((n.year - 1980) << 9) | (n.month << 5) | n.day);
    e[14] = t & 0xFF;
    e[15] = (t >> 8) & 0xFF;
    e[16] = d & 0xFF;
    e[17] = (d >> 8) & 0xFF;
    e[20] = (n.address >> 16) & 0xFF;
    e[21] = (n.address >> 24) & 0xFF;
    e[26] = n.address & 0xFF;
    e[27] = (n.address >> 8) & 0xFF;
    const std::uint32_t size = n.isFolder ? 0 : static_cast<std::uint32_t>(n.size());
    for (int i = 0; i < 4; ++i) e[static_cast<std::size_t>(28 + i)] = (size >> (8 * i)) & 0xFF;
    return e;
}

Bytes SimFileSystem::directory(std::uint32_t folder) const {
    Bytes out;
    const SimNode* f = node(folder);
    if (!f || !f->isFolder) return out;
    if (folder != kWorkingRoot && folder != kSetupRoot) {
        const Bytes self = encodeEntry(*f, ".");
        out.insert(out.end(), self.begin(), self.end());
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
    out.insert(out.end(), 32, 0);
    return out;
}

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

// ---------------- models ----------------

SimModel SimModel::base(std::string serial, std::string type) {
    SimModel m;
    m.serial = std::move(serial);
    m.type = std::move(type);
    return m;
}

SimModel SimModel::kx11(std::string serial, std::string subtype) {
    SimModel m = base(std::move(serial), "611");
    m.subtype = std::move(subtype);
    m.extra["#S,BU,BW;"] = "#S,BU:60,BW:300;";
    return m;
}

SimModel SimModel::kx17(std::string serial) {
    SimModel m = base(std::move(serial), "617");
    m.extra["#1,Z?;"] = "#1,Z1;";
    m.extra["#1,r?;"] = "#1,r1;";
    m.extra["#1,y?;"] = "#1,y0;";
    m.extra["#7,LR;"] = "#7,LR,15m,3600;";
    m.results = "#2,1,M45.1,R50.2,P60.3,N,S1,U0,Y0,Z0,g0,h0;";
    return m;
}

SimModel SimModel::kx19(std::string serial) {
    SimModel m = kx17(std::move(serial));
    m.type = "619";
    m.extra.erase("#7,LR;");
    m.extra["#S,QF,QG;"] = "#S,QF:60,QG:600;";
    return m;
}

SimModel SimModel::kx24(std::string serial) {
    SimModel m = base(std::move(serial), "624");
    m.spectrumCommand = "#3;";
    return m;
}

SimModel SimModel::kx40(std::string serial) {
    SimModel m = base(std::move(serial), "640");
    m.extra["#1,Xu?,Xt?;"] = "#1,Xu=900,Xt=3600;";
    m.results = "#2,1,M45.1,R50.2,P60.3,N,S1,U0,Y0,Z0,o1,O2;";
    return m;
}

SimModel SimModel::kx53(std::string serial) {
    SimModel m = base(std::move(serial), "653");
    m.extra["#S,BT,BU;"] = "#S,BT:900,BU:3600;";
    return m;
}

SimModel SimModel::kx63(std::string serial) {
    SimModel m = base(std::move(serial), "663");
    m.extra["#7,FR;"] = "#7,FR,0.8;";
    m.extra["#S,CC;"] = "#S,CC1;";
    m.spectrumType = "6";
    m.vibrations = "#2,1,R0.10,P0.20,M0.30,Q0.40,O0.50,A0.6,V0.7;";
    return m;
}

SimModel SimModel::kx64(std::string serial) {
    SimModel m = kx63(std::move(serial));
    m.type = "664";
    return m;
}

SimModel SimModel::kx20(std::string serial) {
    SimModel m = base(std::move(serial), "620");
    return m;
}

// ---------------- meter ----------------

SimMeter::SimMeter(SimModel model) : model_(std::move(model)) {}

SimModel SimMeter::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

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

void SimMeter::setAnswer(const std::string& command, const std::string& reply) { setRawAnswer(command, toBytes(reply)); }

void SimMeter::setRawAnswer(const std::string& command, Bytes reply) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(reply);
}

void SimMeter::clearAnswer(const std::string& command) {
    std::lock_guard lock(mutex_);
    answers_.erase(command);
}

void SimMeter::answerQuestionMark(const std::string& command, int times) {
    std::lock_guard lock(mutex_);
    questionMarks_[command] = times;
}

void SimMeter::setBusy(int times) {
    std::lock_guard lock(mutex_);
    busy_ = times;
}

void SimMeter::setRefuse(const std::string& prefix, bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_[prefix] = refuse;
}

void SimMeter::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void SimMeter::delayNextReply(int reads) {
    std::lock_guard lock(mutex_);
    delayReads_ = reads;
}

void SimMeter::injectJunk(const Bytes& junk) {
    std::lock_guard lock(mutex_);
    queueReply(junk);
}

void SimMeter::appendToNextReply(const Bytes& extra) {
    std::lock_guard lock(mutex_);
    appendNext_ = extra;
}

void SimMeter::unplug() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
}

void SimMeter::unplugAfterPackets(int packets) {
    std::lock_guard lock(mutex_);
    unplugAfter_ = packets;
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

PipeResult SimMeter::write(std::span<const std::uint8_t> data, std::chrono::milliseconds) {
    std::vector<std::string> hooks;
    std::function<void(const std::string&)> hook;
    PipeResult result;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) return {PipeStatus::noDevice, 0};
        std::size_t n = data.size();
        if (shortWrite_ && n > 1) {
            shortWrite_ = false;
            n = n / 2;
        }
        input_.insert(input_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        result.transferred = n;
        process();
        hooks.swap(pendingHooks_);
        hook = hook_;
    }
    if (hook) {
        for (const auto& c : hooks) hook(c);
    }
    return result;
}

PipeResult SimMeter::readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    if (unplugged_) return {PipeStatus::noDevice, 0};
    if (delayPending_ > 0) {
        --delayPending_;
        return {PipeStatus::timeout, 0};
    }
    if (output_.empty()) return {PipeStatus::timeout, 0};
    if (unplugAfter_ == 0) {
        unplugged_ = true;
        return {PipeStatus::noDevice, 0};
    }
    if (unplugAfter_ > 0) --unplugAfter_;
    Bytes packet = std::move(output_.front());
    output_.pop_front();
    const std::size_t n = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), n);
    return {PipeStatus::ok, n};
}

void SimMeter::queueReply(Bytes reply) {
    if (!appendNext_.empty()) {
        reply.insert(reply.end(), appendNext_.begin(), appendNext_.end());
        appendNext_.clear();
    }
    for (std::size_t i = 0; i < reply.size(); i += kPacketSize) {
        const std::size_t n = std::min(kPacketSize, reply.size() - i);
        output_.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(i),
                             reply.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    if (zlp_ && !reply.empty() && reply.size() % kPacketSize == 0) output_.emplace_back();
    if (delayReads_ > 0) {
        delayPending_ = delayReads_;
        delayReads_ = 0;
    }
}

std::string SimMeter::group(const std::string& command) {
    std::string g;
    for (std::size_t i = 1; i < command.size() && command[i] != ',' && command[i] != ';'; ++i) g += command[i];
    return g;
}

void SimMeter::process() {
    for (;;) {
        // Junk before a command is dropped, as the meter's parser does.
        auto hash = std::find(input_.begin(), input_.end(), static_cast<std::uint8_t>('#'));
        input_.erase(input_.begin(), hash);
        if (input_.empty()) return;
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
            if (!toU32(text.substr(c1 + 1, c2 - c1 - 1), count)) {
                command = text.substr(0, c2 + 1);
                consumed = c2 + 1;
            } else {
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
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (record_) commands_.push_back(command);
        if (hook_) pendingHooks_.push_back(command);
        if (!payload.empty() || command.rfind("#9,", 0) == 0 || command.rfind("#D,w,", 0) == 0) lastUpload_ = payload;

        Bytes reply;
        // Uploads carry their bytes; everything else is answered from the command text.
        if (command.rfind("#9,", 0) == 0) {
            bool refused = refuse_["#9"];
            if (!refused) model_.setup = payload;
            reply = toBytes(refused ? "#9,?;" : "#9;");
        } else if (command.rfind("#D,w,", 0) == 0) {
            const auto parts = splitText(command.substr(0, command.size() - 1), ',');
            bool refused = refuse_["#D,w"] || parts.size() < 5;
            if (!refused) {
                const std::string name = parts[2];
                if (SimNode* old = fs_.find(fs_.workingFolder, name)) old->deleted = true;
                fs_.addFile(fs_.workingFolder, name, payload);
            }
            reply = toBytes(refused ? "#D,w,?;" : "#D,w;");
        } else {
            bool binary = false;
            reply = answerBinary(command, binary);
            if (!binary) reply = toBytes(answer(command));
        }
        if (silent_ || reply.empty()) continue;
        queueReply(std::move(reply));
    }
}

Bytes SimMeter::answerBinary(const std::string& command, bool& binary) {
    binary = true;
    if (auto it = answers_.find(command); it != answers_.end()) return it->second;
    if (command == model_.spectrumCommand) {
        Bytes r = toBytes("#3;");
        if (model_.spectrum.empty()) {
            r.insert(r.end(), {0x20, 0, 0});
            return r;
        }
        const std::size_t n = model_.spectrum.size() * 2;
        r.push_back(model_.spectrumMarker);
        r.push_back(static_cast<std::uint8_t>(n & 0xFF));
        r.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
        for (auto v : model_.spectrum) {
            const auto u = static_cast<std::uint16_t>(v);
            r.push_back(static_cast<std::uint8_t>(u & 0xFF));
            r.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        return r;
    }
    if (command == "#4,4;") {
        Bytes r = toBytes("#4,4,DAT;");
        r.insert(r.end(), model_.setup.begin(), model_.setup.end());
        return r;
    }
    if (command.rfind("#D,r,0,", 0) == 0 && busy_ == 0) {
        const auto parts = splitText(command.substr(0, command.size() - 1), ',');
        std::uint32_t addr = 0, off = 0, len = 0;
        if (parts.size() != 6 || !toU32(parts[3], addr) || !toU32(parts[4], off) || !toU32(parts[5], len)) {
            return toBytes("#D,r,?;");
        }
        const SimNode* n = fs_.node(addr);
        if (!n || n->deleted) return toBytes("#D,r,?;");
        const Bytes data = n->isFolder ? fs_.folderSlice(addr, off, len) : simFileSlice(*n, off, len);
        Bytes r = toBytes("#D,r,0," + parts[3] + "," + parts[4] + "," + std::to_string(data.size()) + ";");
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    binary = false;
    return {};
}

std::string SimMeter::answer(const std::string& command) {
    if (auto q = questionMarks_.find(command); q != questionMarks_.end() && q->second > 0) {
        --q->second;
        if (command.size() >= 2 && command.compare(command.size() - 2, 2, "?;") == 0) return command;
        return command.substr(0, command.size() - 1) + ",?;";
    }
    const std::string g = group(command);
    const SimModel& m = model_;
    if (g == "D") return handleD(command);
    if (auto it = m.extra.find(command); it != m.extra.end()) return it->second;
    if (command == "#1,N?;") return "#1,N" + m.serial + ";";
    if (command == "#1,U?;") return "#1,U" + m.type + ";";
    if (command == "#7,US;") return "#7,US," + m.subtype + ";";
    if (command == "#1,S?;") return std::string("#1,S") + (m.running ? "1" : "0") + ";";
    if (command == "#1,S1;" || command == "#1,S0;") {
        model_.running = command == "#1,S1;";
        return "";
    }
    if (command == "#1,W?;") return "#1,W" + m.firmware + ";";
    if (command == "#1,D?;") return "#1,D" + m.integrationPeriod + ";";
    if (command == "#1,M?;") return "#1,M" + m.spectrumType + ";";
    if (command == "#1;") return m.general;
    if (command == "#7,NS;") return "#7,NS," + std::to_string(m.memorySize) + ";";
    if (command == "#7,NF;") return "#7,NF," + std::to_string(m.freeMemory) + ";";
    if (command == "#7,UN;") return "#7,UN," + m.deviceName + ";";
    if (command == "#7,BS;") return "#7,BS," + m.battery + ";";
    if (command == "#7,RT;") return "#7,RT,10,30,20,17,5,2024;";
    if (command == "#7,LW;") return "#7,LW;";
    if (command == "#7,LB;") return "#7,LB;";
    if (command.rfind("#7,LS,", 0) == 0) {
        const std::string name = command.substr(6, command.size() - 7);
        const bool known = name == "SETTINGS" || fs_.find(fs_.setupFolder, name + ".KXT") != nullptr;
        return (known && !refuse_["#7,LS"]) ? "#7,LS;" : "#7,LS,?;";
    }
    if (command == "#4,4,?;") return "#4,4," + std::to_string(m.setup.size()) + ";";
    if (g == "2") {
        if (command.size() >= 4 && command.compare(command.size() - 3, 3, ",?;") == 0) return m.vibrations;
        if (command.rfind("#2,a,", 0) == 0) return m.averaged;
        return m.results;
    }
    return "#" + g + ",?;";
}

std::string SimMeter::handleD(const std::string& command) {
    if (busy_ > 0) {
        --busy_;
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
            for (auto a : folder->children) {
                const SimNode* c = fs_.node(a);
                if (!c || c->deleted || c->isFolder) continue;
                const auto dot = c->name.rfind('.');
                const std::string ext = dot == std::string::npos ? "" : c->name.substr(dot + 1);
                if ((wav && ext == "WAV") || (!wav && ext == "KXL")) f = c;
            }
        }
        if (!f) return wav ? "#D,W,?;" : "#D,L,?;";
        if (f->content) {
            f->content->recordingQueried(model_.running);
            if (f->content->recordingEnded()) model_.running = false;
        }
        return std::string("#D,") + (wav ? "W" : "L") + "," + f->name + "," + std::to_string(f->size()) + "," +
               std::to_string(f->address) + ",0," + std::to_string(fs_.entryOffset(f->address)) + ";";
    }
    const auto parts = splitText(command.substr(0, command.size() - 1), ',');
    if (parts.size() == 4 && parts[1] == "d") {
        std::uint32_t folder = 0;
        const SimNode* n = toU32(parts[3], folder) ? fs_.node(folder) : nullptr;
        if (!n || !n->isFolder || refuse_["#D,d," + parts[2] + "," + parts[3]]) return "#D,d,?;";
        fs_.workingFolder = folder;
        fs_.workingDisk = parts[2];
        return "#D,d;";
    }
    if (parts.size() == 6 && parts[1] == "R") {
        // Whether the meter records into the file: "0" while it does, "1" for a closed file.
        std::uint32_t address = 0;
        const SimNode* n = toU32(parts[3], address) ? fs_.node(address) : nullptr;
        if (!n || n->isFolder || refuse_["#D,R"]) return "#D,R,?;";
        const bool recording = model_.running && n->content && n->content->isRecording();
        return "#D,R,0," + parts[3] + ",0," + (recording ? "0" : "1") + ";";
    }
    if (parts.size() == 3 && parts[1] == "e") {
        SimNode* n = fs_.find(fs_.workingFolder, parts[2]);
        if (!n || n->isFolder || refuse_["#D,e"]) return "#D,e,?;";
        n->deleted = true;
        return "#D,e;";
    }
    return "#D,?;";
}

}  // namespace orva::sim
