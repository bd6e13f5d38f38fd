#pragma once
// Small shared functions: free-port search, serial adapter search, asset and executable
// paths, and the gateway's environment variables.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva {

// Whether `port` can be bound and listened on, on all interfaces and on 127.0.0.1. The probe
// sets SO_REUSEADDR like the real listeners, so connections of an earlier run that linger in
// TIME_WAIT do not make the port look busy.
bool is_port_free(int port);

using PortProbe = std::function<bool(int)>;

// The first free port from `start_port` (below 3000 the search jumps to 3000). Throws
// std::runtime_error("No available ports found"). `skip` holds ports already handed out to
// another server of this process. A substitute port is announced on `notices`.
int get_available_port(int start_port, std::ostream& notices, const std::vector<int>& skip = {},
                       const PortProbe& isFree = is_port_free);
int get_available_port(int start_port);

// A server's bind found its port taken: another program bound it after the search saw it free.
struct PortTaken : std::runtime_error {
    explicit PortTaken(int port);
    int port;
};

// Searches a port with `search` (given the probe to use) and starts a server on it with `start`,
// which throws PortTaken when the bind finds the port taken meanwhile; such a port is passed over
// and the search runs again, so what is announced is a port the server holds. The notices of the
// search that found the bound port go to `notices`. Returns the port; rethrows PortTaken after
// `attempts` ports were lost that way, and whatever else `start` throws.
int startOnFreePort(const std::function<int(std::ostream& notices, const PortProbe& isFree)>& search,
                    const std::function<void(int port)>& start, std::ostream& notices,
                    const PortProbe& isFree = is_port_free, int attempts = 16);

// "Warning. <default> is unavailable using <substitute> instead." on `out`.
void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort, std::ostream& out);

struct SerialPortInfo {
    std::string device;  // for example /dev/ttyUSB0
    int vid = 0;         // USB vendor id, 0 when the port is not on USB
    int pid = 0;
};

class SerialPortLister {
public:
    virtual ~SerialPortLister() = default;
    virtual std::vector<SerialPortInfo> list() = 0;
};

// Lists tty devices from sysfs with the USB ids of the device they hang off.
class SysfsSerialPortLister : public SerialPortLister {
public:
    explicit SysfsSerialPortLister(std::filesystem::path sysClassTty = "/sys/class/tty",
                                   std::filesystem::path devDir = "/dev");
    std::vector<SerialPortInfo> list() override;

private:
    std::filesystem::path sysClassTty_;
    std::filesystem::path devDir_;
};

using SleepFunction = std::function<void(std::chrono::milliseconds)>;
void sleepFor(std::chrono::milliseconds duration);

// The device path of the first serial port with these USB ids (hexadecimal text, any case),
// trying `retries` times 0.5 s apart.
std::optional<std::string> find_ftdi_port(SerialPortLister& lister, const std::string& vid = "0403",
                                          const std::string& pid = "6001", int retries = 3,
                                          const SleepFunction& sleep = sleepFor);

// A program whose file name holds "test" is a test run, not the shipped executable.
bool isExecutableProgramPath(const std::filesystem::path& programPath);
bool is_running_as_executable();
// The running executable, links resolved.
std::filesystem::path executablePath();
// The asset files: beside the executable, or the source tree's assets for test runs.
std::filesystem::path getAssetsPath();
std::filesystem::path getExecutedPath();

// The value of `name` from the environment file (first line starting with "name="), else
// from the process environment, else "".
std::string get_env_variable(const std::string& name,
                             const std::filesystem::path& environmentFile = "/etc/environment");

}  // namespace orva
