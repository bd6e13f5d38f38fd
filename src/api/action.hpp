#pragma once
// The base of every request handler, the token rule that guards it, and the registry of actions.

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

class Request;

enum class EtokenRequireLevel { requireOnWifi = 1, requireOnAccessPoint = 2, NeverRequire = 3 };

inline constexpr std::string_view kWebsocketOnlyMessage = "Request is websocket only";
inline constexpr std::string_view kInvalidTokenMessage = "Invalid or missing token";

// Addresses are compared as texts, exactly.
bool isTrustedLocalAddress(std::string_view clientIp);  // "127.0.0.1", "127.0.1.1", "192.168.5.1"
bool isAccessPointAddress(std::string_view clientIp);   // starts with "192.168.5."

// The outcome of the token rule; the refusal text travels with it, never stored in the action.
struct ExecDecision {
    bool allowed = false;
    std::string lastExecBlockMessage;
    explicit operator bool() const { return allowed; }
};

// Everything the token rule decides from, so every server applies the one rule.
struct TokenRuleInput {
    std::string_view clientIp;  // "" when the request has no address
    EtokenRequireLevel level = EtokenRequireLevel::requireOnWifi;
    bool websocketOnly = false;
    bool hasValidToken = false;
    bool isWebsocket = false;    // came over a WebSocket connection (satisfies websocketOnly)
    bool trustedOrigin = false;  // origin alone passes the levels (checked channel re-runs)
    bool alwaysToken = true;     // build parameter
};

ExecDecision applyTokenRule(const TokenRuleInput& input);

// Whether a client at `clientIp` needs a token for `level`.
bool doesRequireToken(EtokenRequireLevel level, std::string_view clientIp);

class FunctionRequirements {
public:
    explicit FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnly = false)
        : tokenRequireLevel(tokenRequire), websocketOnly(websocketOnly) {}

    // `isWebsocket` as the dispatcher knows it: the origin both satisfies websocketOnly and,
    // when trusted, passes the levels.
    ExecDecision canExec(std::string_view ip, bool hastoken, bool isWebsocket, bool trustedOrigin,
                         bool alwaysToken) const;
    bool doesRequireToken(std::string_view ip) const;

    EtokenRequireLevel tokenRequireLevel;
    bool websocketOnly;
};

// What the dispatcher hands on to execute besides the request: the WebSocket server passes the
// calling connection (its own handle type) under `websocket`; every other caller passes nothing.
struct ActionExtras {
    std::any websocket;
};

class Action {
public:
    Action() = default;
    virtual ~Action() = default;
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    const std::string& name() const { return name_; }

    EtokenRequireLevel tokenRequire() const { return tokenRequire_; }
    void setTokenRequire(EtokenRequireLevel level);
    bool wsOnly() const { return wsOnly_; }
    void setWsOnly(bool wsOnly);
    // Whether the action runs without waiting on anything outside the process: no meter, no
    // meter's lock, no network, no pause, no database that another writer may hold. The servers
    // run such requests on a few shared threads; every other request gets a thread of its own,
    // so that none waits behind another's slow meter.
    bool quick() const { return quick_; }
    void setQuick(bool quick) { quick_ = quick; }
    // Whether the action answers with a file (Request::setResponseFile) as a rule: a server
    // that bounds its file answers takes a place for one before the action starts a transfer.
    bool answersWithFile() const { return answersWithFile_; }
    void setAnswersWithFile(bool files) { answersWithFile_ = files; }
    const FunctionRequirements& requirements() const { return requirements_; }

    // Does the request's work, writing results and errors into `request`. The base does nothing.
    virtual void execute(Request& request, const ActionExtras& extras);

    ExecDecision canExecute(std::string_view clientIp, bool hasValidToken, bool isWebsocket, bool trustedOrigin,
                            bool alwaysToken) const;

protected:
    void setName(std::string name) { name_ = std::move(name); }

private:
    std::string name_;
    EtokenRequireLevel tokenRequire_ = EtokenRequireLevel::requireOnWifi;
    bool wsOnly_ = false;
    bool quick_ = false;
    bool answersWithFile_ = false;
    FunctionRequirements requirements_{EtokenRequireLevel::requireOnWifi, false};
};

// The registry, in registration order; only ever appended to. Safe from any thread.
class ActionArray {
public:
    ActionArray() = default;
    explicit ActionArray(std::vector<std::shared_ptr<Action>> actions);
    ActionArray(const ActionArray&) = delete;
    ActionArray& operator=(const ActionArray&) = delete;

    // Appends without checking the name: a later action of a held name is never found.
    // Logs "Action <class> created".
    void append(std::shared_ptr<Action> action);
    bool contains(std::string_view name) const;
    // The first action of that name; std::out_of_range "Action <name> not found" when none.
    std::shared_ptr<Action> get(std::string_view name) const;
    // The first action of that name, or null.
    std::shared_ptr<Action> find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Action>> actions_;
};

}  // namespace orva
