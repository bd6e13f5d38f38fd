#include "restart/process_table.hpp"

#include <unistd.h>

#include <sstream>

#include "core/file_writer.hpp"

namespace orva {
namespace {

std::vector<std::string> splitAtNul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\0', at);
        parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return parts;
}

std::optional<std::filesystem::path> readLink(const std::filesystem::path& link) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return std::nullopt;
    // An executable replaced on disk while it runs (an update) is named with this mark; its
    // path now holds the new one, which is what starts again.
    static const std::string deleted = " (deleted)";
    std::string text = target.string();
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
}

// The parent and the start time from "stat": the fields after the command's closing
// parenthesis, which may itself hold blanks and parentheses.
bool readStat(const std::string& stat, ProcessImage& image) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long parent = 0;
    fields >> state >> parent;
    std::string skipped;
    // Fields 5 to 21 lie between the parent (4) and the start time (22).
    for (int field = 5; field <= 21; ++field) fields >> skipped;
    fields >> image.startTime;
    if (!fields) return false;
    image.parent = static_cast<pid_t>(parent);
    image.state = state.front();
    return true;
}

void readStatus(const std::string& status, ProcessImage& image) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line.substr(line.find(':') + 1));
        if (line.rfind("Uid:", 0) == 0) {
            values >> image.uid;
        } else if (line.rfind("Gid:", 0) == 0) {
            values >> image.gid;
        } else if (line.rfind("Groups:", 0) == 0) {
            for (gid_t group; values >> group;) image.groups.push_back(group);
        }
    }
}

// The unified hierarchy's line ("0::/system.slice/orvalink.service"), else the systemd line of
// the older one.
std::string controlGroupOf(const std::string& cgroup) {
    std::istringstream lines(cgroup);
    std::string chosen;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string hierarchy = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (hierarchy == "0" || controllers == "name=systemd") chosen = line.substr(second + 1);
        if (hierarchy == "0") break;
    }
    return std::filesystem::path(chosen).filename().string();
}

// A leader that ended before its other threads shows 'Z' while they still run and hold the
// process's files, its instance lock among them: the process has ended only once they have too.
char liveThreadState(const std::filesystem::path& tasks, pid_t leader) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (task.path().filename() == std::to_string(leader)) continue;
        ProcessImage thread;
        const auto stat = readWholeFile(task.path() / "stat");
        if (stat && readStat(*stat, thread) && thread.state != 'Z' && thread.state != 'X') return thread.state;
    }
    return 0;
}

}  // namespace

bool ProcessTable::running(const ProcessImage& image) const {
    const auto now = read(image.pid);
    return now && now->startTime == image.startTime && now->state != 'Z' && now->state != 'X';
}

ProcProcessTable::ProcProcessTable(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<ProcessImage> ProcProcessTable::read(pid_t pid) const {
    const auto folder = root_ / std::to_string(pid);
    ProcessImage image;
    image.pid = pid;
    const auto stat = readWholeFile(folder / "stat");
    const auto status = readWholeFile(folder / "status");
    auto executable = readLink(folder / "exe");
    if (!stat || !status || !readStat(*stat, image)) return std::nullopt;
    if (image.state == 'Z' || image.state == 'X') {
        if (const char live = liveThreadState(folder / "task", pid)) image.state = live;
    }
    readStatus(*status, image);
    if (executable) image.executable = std::move(*executable);
    if (auto cwd = readLink(folder / "cwd")) image.workingFolder = std::move(*cwd);
    if (const auto cmdline = readWholeFile(folder / "cmdline")) image.arguments = splitAtNul(*cmdline);
    if (const auto environ = readWholeFile(folder / "environ")) image.environment = splitAtNul(*environ);
    if (const auto cgroup = readWholeFile(folder / "cgroup")) image.controlGroup = controlGroupOf(*cgroup);
    return image;
}

}  // namespace orva
