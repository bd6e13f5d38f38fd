#pragma once
// What the restart program learns of a running process: enough to start it again the way it ran.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orva {

struct ProcessImage {
    pid_t pid = 0;
    pid_t parent = 0;
    // Ticks since boot when it started: with the pid, names this process and no later one.
    unsigned long long startTime = 0;
    // The kernel's state letter: 'Z' once it ended (all its threads) and waits to be reaped by
    // its parent.
    char state = 'R';
    std::filesystem::path executable;  // links resolved
    std::vector<std::string> arguments;
    std::filesystem::path workingFolder;
    // "NAME=value" entries as it was started; none when they could not be read.
    std::optional<std::vector<std::string>> environment;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // The last part of its control group's path ("orvalink.service", "session-2.scope").
    std::string controlGroup;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // None when the process is gone or cannot be looked at.
    virtual std::optional<ProcessImage> read(pid_t pid) const = 0;
    // Whether the process of `image` still runs: not ended (unreaped counts as ended) and not a
    // later one that took its pid.
    bool running(const ProcessImage& image) const;
};

// The processes of a proc file system ("/proc"; tests hand a folder laid out like it).
class ProcProcessTable : public ProcessTable {
public:
    explicit ProcProcessTable(std::filesystem::path root = "/proc");
    std::optional<ProcessImage> read(pid_t pid) const override;

private:
    std::filesystem::path root_;
};

}  // namespace orva
