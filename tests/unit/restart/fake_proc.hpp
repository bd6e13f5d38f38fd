/*
 * Writes for one described process the files and links by which /proc shows it. A test fills a
 * FakeProcess, adds it below a root folder and gives that root to ProcProcessTable in place of the
 * real one.
 */
#pragma once
// A folder laid out like /proc for the processes a test makes up.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace orva::test {

struct FakeProcess {
    pid_t pid = 0;
    pid_t parent = 1;
    std::filesystem::path executable;
    std::filesystem::path workingFolder = "/";
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
    // Together with the pid this names one process: a later one with the same pid has another
    // start time.
    unsigned long long startTime = 4242;
    char state = 'S';  // 'Z': ended, not yet reaped by its parent
    // A command name with blanks and parentheses, as the kernel may show one.
    std::string command = "orva (x) y";
};

inline std::string joinedWithNul(const std::vector<std::string>& parts) {
    std::string text;
    // The last part ends with a NUL too, as in /proc: {"a", "b"} gives four bytes, and no parts
    // give an empty text.
    for (const auto& part : parts) text += part + '\0';
    return text;
}

inline void addFakeProcess(const std::filesystem::path& root, const FakeProcess& p) {
    const auto folder = root / std::to_string(p.pid);
    std::filesystem::create_directories(folder);
    std::string stat = std::to_string(p.pid) + " (" + p.command + ") " + p.state + " " + std::to_string(p.parent);
    // The pid, command, state and parent are fields 1 to 4. Seventeen zeros fill fields 5 to 21,
    // which puts the start time in field 22, where the kernel has it.
    for (int field = 5; field <= 21; ++field) stat += " 0";
    stat += " " + std::to_string(p.startTime) + " 0 0\n";
    writeText(folder / "stat", stat);
    std::string groups;
    for (const gid_t group : p.groups) groups += std::to_string(group) + " ";
    // The Uid and Gid lines hold the real, effective, saved and file system ids. The last two are
    // 0 here, so reading the wrong column shows for any user but root.
    writeText(folder / "status", "Name:\tx\nPPid:\t" + std::to_string(p.parent) + "\nUid:\t" + std::to_string(p.uid) +
                                     "\t" + std::to_string(p.uid) + "\t0\t0\nGid:\t" + std::to_string(p.gid) + "\t" +
                                     std::to_string(p.gid) + "\t0\t0\nGroups:\t" + groups + "\n");
    // Fails if the link exists already, so a process folder must be removed before the same pid is
    // added again. The target itself need not exist.
    std::filesystem::create_symlink(p.executable, folder / "exe");
    std::filesystem::create_symlink(p.workingFolder, folder / "cwd");
    writeText(folder / "cmdline", joinedWithNul(p.arguments));
    writeText(folder / "environ", joinedWithNul(p.environment));
    writeText(folder / "cgroup", p.cgroup);
}

}  // namespace orva::test
