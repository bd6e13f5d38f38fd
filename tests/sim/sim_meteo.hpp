#pragma once
// A simulated weather station on the master side of a pseudo-terminal pair: it answers the
// set-up commands and writes report lines, as the station does on its serial line.
// The link under test opens slavePath() as its serial port. Test code: never installed.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::sim {

class SimMeteoStation {
public:
    struct Script {
        // Answers to "*" before "SETUP MODE" is given; -1: never.
        int setupRefusals = 0;
        std::string setupAnswer = "SETUP MODE\r\n";
        std::string model = "MAXIMET GMX600 V2.3\r\n";
        std::string serialAnswer = "SERIAL 12345678\r\n";
        bool silent = false;
    };

    explicit SimMeteoStation(Script script);
    SimMeteoStation() : SimMeteoStation(Script{}) {}
    ~SimMeteoStation();

    const std::string& slavePath() const { return slavePath_; }

    // Commands received, without their CR LF, in order.
    std::vector<std::string> commands() const;
    // Writes raw bytes to the line (a report: "\x02Q,...,\x03" + check + "\r\n").
    void send(const std::string& bytes);
    // A whole report line around `report` (from "Q," to the comma after the status), with its
    // start byte, end byte, checksum and CR LF.
    static std::string frame(const std::string& report);
    // The adapter goes: the master side closes.
    void unplug();

private:
    void serve(std::stop_token stop);
    std::string answerTo(const std::string& command);

    Script script_;
    int master_ = -1;
    std::string slavePath_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string input_;
    int refusalsLeft_ = 0;
    std::jthread thread_;
};

}  // namespace orva::sim
