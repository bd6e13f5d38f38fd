#pragma once
// What a periodic request list (a WebSocket channel, an MQTT topic) may hold. Such a list re-runs
// its requests later without a client behind them, so it may hold only what the client that
// configures it may run itself, now, never a request that acts on a login, and only so much.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orva {

class InterpretInterface;

struct PeriodicRequester {
    std::string clientIp;
    bool hasValidToken = false;  // the client's own login; an element's "token" counts for it too
    bool isWebsocket = false;
};

// "login", "logout" and "setNewPassword": re-run with nobody to read the answer, they would mint
// tokens without end, end logins or test passwords.
bool isNeverPeriodic(std::string_view requestName);

// The elements of `requests` that name a never-periodic request, as `"name"` joined by ", ";
// empty when there is none. Needs no dispatcher: a stored list is judged by it at start.
std::string neverPeriodicRequests(const Json& requests);

// The elements of `requests` whose name no action of `dispatcher` runs, as `"name"` joined by
// ", ": a stored list outlives the action table it was made for.
std::string unknownPeriodicRequests(const Json& requests, InterpretInterface& dispatcher);

// The refused elements of `requests` as `"name" (reason)`, joined by ", "; empty when every
// element may run. Never-periodic requests and names without an action are refused; elements
// without a request name are not judged here.
std::string refusedPeriodicRequests(const Json& requests, InterpretInterface& dispatcher,
                                    const PeriodicRequester& requester);

// How much the channels of one owner may hold: no client can fill the disk or the schedule.
struct ChannelLimits {
    std::size_t maxChannels = 32;
    std::size_t maxRequestsPerChannel = 64;
    // In the stored file's text form.
    std::size_t maxChannelBytes = 64 * 1024;
    std::size_t maxFileBytes = 1024 * 1024;
};

// Why `cfg` may not be stored as `channel` among the channels `stored` (name to configuration,
// without the file's own entries); empty when it may. `noun` names a channel in the text.
std::string channelLimitProblem(const Json& stored, const std::string& channel, const Json& cfg,
                                const ChannelLimits& limits, std::string_view noun = "channel");

// The channels of a stored file judged in their stored order, each after those taken before it,
// by their count and by their bytes as `channelLimitProblem` counts them, in time linear in the
// file. A stored channel's requests are bounded by its bytes alone.
class StoredChannelTally {
public:
    struct Judged {
        std::string problem;        // empty: it may be taken
        std::size_t fileBytes = 0;  // of the taken ones with this one
    };

    StoredChannelTally(const ChannelLimits& limits, std::string_view noun);
    // `maxChannels` are taken: no later one may be.
    bool full() const { return taken_ >= limits_.maxChannels; }
    std::size_t taken() const { return taken_; }
    Judged judge(const std::string& channel, const Json& cfg) const;
    // Counts a channel that `judge` found no problem with.
    void take(const Judged& judged);

private:
    ChannelLimits limits_;
    std::string noun_;
    std::size_t taken_ = 0;
    std::size_t fileBytes_ = 0;
};

}  // namespace orva
