#pragma once
// The command sets of the meter models that answer some questions differently.
// What models share (the rolling-time reader) is written once in RollingTimesReader.

#include <string>

#include "link/connection_helper.hpp"

namespace orva {

// Rolling times from one request: the last two fields of the reply, each without its first
// three characters; an unreadable answer gives the empty list.
struct RollingTimesRule {
    std::string request;
    bool minuteSuffix = false;  // "15m" means 900 s
};
std::vector<int> parseRollingTimes(const std::string& reply, bool minuteSuffix);

class KX24ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    SpectrumRead read_spectrumImpl(bool add_to_Log, int timeout, const std::string& command) override;
};

// Models whose only difference is where they keep their rolling times.
class RollingTimesHelper : public connectionHelper {
public:
    RollingTimesHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s,
                       RollingTimesRule rule)
        : connectionHelper(std::move(c), std::move(l), std::move(s)), rule_(std::move(rule)) {}

protected:
    std::vector<int> get_rolling_timesImpl() override;

private:
    RollingTimesRule rule_;
};

class KX53ConnectionHelper : public RollingTimesHelper {
public:
    KX53ConnectionHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s = realSleep())
        : RollingTimesHelper(std::move(c), std::move(l), std::move(s), {"#S,BT,BU;"}) {}
};

class KX13ConnectionHelper : public RollingTimesHelper {
public:
    KX13ConnectionHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s = realSleep())
        : RollingTimesHelper(std::move(c), std::move(l), std::move(s), {"#S,BU,BW;"}) {}
};

class KX11ConnectionHelper : public RollingTimesHelper {
public:
    KX11ConnectionHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s = realSleep())
        : RollingTimesHelper(std::move(c), std::move(l), std::move(s), {"#S,BU,BW;"}) {}

protected:
    std::vector<int> get_rolling_timesImpl() override;
};

class KX40ConnectionHelper : public RollingTimesHelper {
public:
    KX40ConnectionHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s = realSleep())
        : RollingTimesHelper(std::move(c), std::move(l), std::move(s), {"#1,Xu?,Xt?;"}) {}

    // Asks for the two rolling results "o" and "O", the letters the KX40 code-letter map reads.
    static constexpr const char* kValuesRequest = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;";

protected:
    std::string getValuesImpl() override { return single(kValuesRequest); }
};

class KX20ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    bool isInVibrationsModeImpl() override { return true; }
};

class KX17ConnectionHelper : public RollingTimesHelper {
public:
    KX17ConnectionHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s = realSleep(),
                         RollingTimesRule rule = {"#7,LR;", true})
        : RollingTimesHelper(std::move(c), std::move(l), std::move(s), std::move(rule)) {}

protected:
    std::string getValuesImpl() override { return single("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"); }
    bool isSpectrumFFTImpl() override;
    double getFFTSeparationImpl() override;
    bool isInVibrationsModeImpl() override;
    // Stores the setup as a setup file on the setup disk.
    bool writeSetupImpl(const Bytes& setupBytes, bool overwrite) override;
};

class KX19ConnectionHelper : public KX17ConnectionHelper {
public:
    KX19ConnectionHelper(std::shared_ptr<ConnectionInterface> c, std::shared_ptr<LogEnabler> l, SleepFn s = realSleep())
        : KX17ConnectionHelper(std::move(c), std::move(l), std::move(s), {"#S,QF,QG;", false}) {}
};

class KX63ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    bool isInVibrationsModeImpl() override { return true; }
    double getFFTSeparationImpl() override;
    bool isSpectrumFFTImpl() override;
    bool isSpectrumInResponseImpl(const Bytes& data) override;
};

class KX64ConnectionHelper : public KX63ConnectionHelper {
public:
    using KX63ConnectionHelper::KX63ConnectionHelper;
};

}  // namespace orva
