/*
 * Starts outside programs through posix_spawnp, either detached or with pipes on their standard
 * streams, and reaps them. In PosixCommandRunner the pid comes from spawn, which sets up signals,
 * group and descriptors for the child; the methods differ in what they do with it. startDetached
 * leaves it to a background thread, start wraps it in an object that polls for the end, and run
 * feeds the input, gathers both outputs and then waits itself. A pid may be reaped only once,
 * since the system can give the number to another process afterwards.
 */
#include "core/command_runner.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace orva {
namespace {

// Output past this is read and dropped, so a runaway program cannot take the memory.
constexpr std::size_t kMaxCapturedBytes = 1u << 20;
// After the group is killed, output still buffered is read for at most this long.
constexpr std::chrono::milliseconds kDrainAfterKill{1000};

// The pointers borrow the strings of `argv`, which must stay alive and unchanged until the spawn
// call returns. A null closes the list, so {"ls", "-l"} gives three pointers. An empty command is
// refused because spawn uses the first element unchecked.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty command");
    std::vector<char*> pointers;
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    // Close-on-exec keeps these ends out of programs started elsewhere in the process; a stray
    // copy of a write end would hold back the end of file that run waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// Keeps SIGPIPE from ending the process while this thread writes to a program that may have
// closed its input; a SIGPIPE raised meanwhile is taken off before the old mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
    }
    ~SigpipeBlock() {
        const timespec zero{0, 0};
        // With a zero timeout sigtimedwait only polls: it returns the signal number for a SIGPIPE
        // taken off and -1 once none is pending, which ends the loop.
        while (sigtimedwait(&pipeOnly_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipeOnly_;
    sigset_t old_;
};

enum class Group { inherit, ownSession, ownGroup };

struct Redirects {
    int input = -1;  // -1: inherit
    int output = -1;
    int error = -1;
};

// Both pointers are borrowed and must stay valid until spawn returns.
struct Surroundings {
    const std::filesystem::path* workingFolder = nullptr;  // null: the caller's
    char* const* environment = environ;
};

// Starts `argv` with an empty signal mask and default dispositions; the caller keeps its own.
pid_t spawn(const std::vector<std::string>& argv, Group group, const Redirects& redirects,
            const Surroundings& surroundings = {}) {
    auto pointers = argvPointers(argv);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask and ignored signals survive an exec, so both are set anew; run, for one, calls
    // this with SIGPIPE blocked in its thread.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::ownSession) flags |= POSIX_SPAWN_SETSID;
    if (group == Group::ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered by the child's own pid, which is why run can signal
        // it as -pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &all);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added. The dup2 calls must precede
    // the closing from descriptor 3 up, which also closes the pipe ends they copy.
    if (redirects.input >= 0) posix_spawn_file_actions_adddup2(&actions, redirects.input, STDIN_FILENO);
    if (redirects.output >= 0) posix_spawn_file_actions_adddup2(&actions, redirects.output, STDOUT_FILENO);
    if (redirects.error >= 0) posix_spawn_file_actions_adddup2(&actions, redirects.error, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (surroundings.workingFolder) posix_spawn_file_actions_addchdir_np(&actions, surroundings.workingFolder->c_str());

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, pointers[0], &actions, &attr, pointers.data(), surroundings.environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    return pid;
}

// exit(3) gives 3; an end by signal gives -1, which no exit status can equal.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decodeStatus(status);
}

// Reaps the child whenever it ends so it never lingers as a zombie; touches no object.
void reapLater(pid_t pid) {
    std::thread([pid] { waitFor(pid); }).detach();
}

class PosixStartedProgram : public StartedProgram {
public:
    explicit PosixStartedProgram(pid_t pid) : pid_(pid) {}
    ~PosixStartedProgram() override {
        // Without a recorded status the child is not known to be reaped, so a background thread
        // takes over the wait and the destructor does not block.
        if (!status_) reapLater(pid_);
    }
    std::optional<int> exitStatus() override {
        // After the child is reaped its pid may belong to another process, so the stored status is
        // returned without asking again.
        if (status_) return status_;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // waitpid gives 0 while the child runs; then neither test matches and the result stays
        // empty.
        if (r == pid_) status_ = decodeStatus(status);
        if (r < 0) status_ = -1;  // not our child any more: nothing more to learn
        return status_;
    }

private:
    pid_t pid_;
    std::optional<int> status_;
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Stream {
    UniqueFd* fd;
    std::string* text;
};

}  // namespace

std::unique_ptr<StartedProgram> CommandRunner::start(const DetachedStart& program) {
    if (program.workingFolder || program.environment)
        throw std::logic_error("this runner starts programs only in the caller's folder and environment");
    return start(program.argv, program.newSession);
}

std::unique_ptr<StartedProgram> CommandRunner::start(const std::vector<std::string>& argv, bool newSession) {
    startDetached(argv, newSession);
    struct Unknown : StartedProgram {
        std::optional<int> exitStatus() override { return std::nullopt; }
    };
    return std::make_unique<Unknown>();
}

void PosixCommandRunner::startDetached(const std::vector<std::string>& argv, bool newSession) {
    reapLater(spawn(argv, newSession ? Group::ownSession : Group::inherit, {}));
}

std::unique_ptr<StartedProgram> PosixCommandRunner::start(const std::vector<std::string>& argv, bool newSession) {
    return std::make_unique<PosixStartedProgram>(spawn(argv, newSession ? Group::ownSession : Group::inherit, {}));
}

std::unique_ptr<StartedProgram> PosixCommandRunner::start(const DetachedStart& program) {
    Surroundings surroundings;
    if (program.workingFolder) surroundings.workingFolder = &*program.workingFolder;
    // Declared outside the block because `surroundings` points into it until spawn returns. The
    // entries replace the caller's environment entirely; an empty list leaves the program no
    // variables.
    std::vector<char*> environment;
    if (program.environment) {
        for (const auto& entry : *program.environment) environment.push_back(const_cast<char*>(entry.c_str()));
        environment.push_back(nullptr);
        surroundings.environment = environment.data();
    }
    return std::make_unique<PosixStartedProgram>(
        spawn(program.argv, program.newSession ? Group::ownSession : Group::inherit, {}, surroundings));
}

CommandResult PosixCommandRunner::run(const std::vector<std::string>& argv, const CommandOptions& options) {
    UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    makePipe(inRead, inWrite);
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);
    SigpipeBlock sigpipeBlock;

    // Killing by group needs a group that does not include the caller, so one is made whenever
    // there is a limit.
    const Group group = options.timeLimit ? Group::ownGroup : Group::inherit;
    const pid_t pid = spawn(argv, group, {inRead.get(), outWrite.get(), errWrite.get()});
    // The child has its own copies by now. While this process kept a write end open, the reads
    // below would never see end of file.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    CommandResult result;
    std::size_t written = 0;
    if (options.input.empty()) inWrite.reset();
    // Blocking writes could deadlock: a program stuck on a full output pipe stops reading its
    // input while this side waits to write more.
    if (inWrite.get() >= 0) setNonBlocking(inWrite.get());
    setNonBlocking(outRead.get());
    setNonBlocking(errRead.get());

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (options.timeLimit) deadline = Clock::now() + *options.timeLimit;
    Stream streams[] = {{&outRead, &result.output}, {&errRead, &result.errorOutput}};
    char buffer[4096];

    while (outRead.get() >= 0 || errRead.get() >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        for (auto& s : streams) {
            if (s.fd->get() >= 0) fds[count++] = {s.fd->get(), POLLIN, 0};
        }
        if (inWrite.get() >= 0) fds[count++] = {inWrite.get(), POLLOUT, 0};
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // Time already past must become 0, because poll takes a negative timeout as no limit.
            // The cast drops fractions, so 0.4 ms left also gives 0.
            waitMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int n = ::poll(fds, count, waitMs);
        if (n < 0 && errno == EINTR) continue;
        // No descriptor was ready by the deadline. The first time, the group is killed and the
        // deadline moves 1000 ms on; the second time, the loop ends.
        if (n == 0 && deadline) {
            if (result.timedOut) break;  // killed and still silent: stop reading
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
            deadline = Clock::now() + kDrainAfterKill;
            continue;
        }
        for (auto& s : streams) {
            if (s.fd->get() < 0) continue;
            // Tried whatever poll reported: a silent pipe only gives EAGAIN, which is ignored
            // below.
            const ssize_t got = ::read(s.fd->get(), buffer, sizeof buffer);
            if (got > 0) {
                // The cap holds for each stream. With 1048000 bytes stored and 4096 read, room is
                // 576 and the rest is dropped; reading goes on so the program does not block on a
                // full pipe.
                const auto room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, s.text->size());
                s.text->append(buffer, std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                s.fd->reset();
            }
        }
        if (inWrite.get() >= 0) {
            const ssize_t put = ::write(inWrite.get(), options.input.data() + written, options.input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // Closing after the last byte gives the program its end of input. An error such as
            // EPIPE, when it has closed its side, also ends the writing.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                inWrite.reset();
            }
        }
    }
    // Input may still be open if the outputs closed first; a program reading to end of file would
    // otherwise keep waitFor waiting.
    inWrite.reset();
    // Must come before waitFor: until the child is reaped, its pid cannot be reused for another
    // process.
    if (result.timedOut) ::kill(-pid, SIGKILL);
    result.exitCode = waitFor(pid);
    // The program may have exited with 0 while a descendant held its output open up to the limit;
    // that still reports -1.
    if (result.timedOut) result.exitCode = -1;
    return result;
}

CommandRunner& defaultCommandRunner() {
    static PosixCommandRunner runner;
    return runner;
}

}  // namespace orva
