/*
 * Compares the running release with the version in the update manifest and gives the outcome as a
 * bool, a JSON answer or a status sentence. Manifest look-ups go through fetchManifest(), which
 * tries the shared cache first and then the server, and reports a failed fetch as a missing
 * manifest. offersNewer() takes the decision, and get() and getStatusMessage() ask isCritical()
 * only once it has said yes. Failures are not cached, so the next call asks the server again.
 */
#include "remote/update_check.hpp"

#include "remote/update_version.hpp"

namespace orva {
namespace {

// Lines split at LF, CR LF or CR; a final line break ends the last line rather than adding one.
std::vector<std::string_view> textLines(std::string_view text) {
    // "1.0\r\n2.0\n" gives "1.0" and "2.0", while an empty line in the middle is kept as an empty
    // view. The views point into `text`, which must outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

UpdateManifestCache::UpdateManifestCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<Json> UpdateManifestCache::fresh() const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // manifest_ is tested first because fetchedAt_ means nothing before the first store(). An age
    // of exactly 1800 s is already too old.
    if (!manifest_ || now - fetchedAt_ >= kLifetime) return std::nullopt;
    return manifest_;
}

void UpdateManifestCache::store(Json manifest) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    fetchedAt_ = now;
}

std::string versionTextOf(const Json& value) {
    if (!value.is_string()) throw VersionError("version is no text: " + value.dump());
    return value.get<std::string>();
}

updateCheck::updateCheck(UpdateSource source, std::shared_ptr<UpdateManifestCache> cache, std::string runningRelease,
                         LoggerClass& log)
    : source_(std::move(source)), cache_(std::move(cache)), runningRelease_(std::move(runningRelease)), log_(log) {}

Json updateCheck::getJson() const { return fetchManifest().manifest.value_or(Json::object()); }

ManifestFetch updateCheck::fetchManifest() const {
    // A cached manifest counts as the server reached, though no request is made.
    if (auto manifest = cache_->fresh()) return {std::move(manifest), true};
    ManifestFetch fetched;
    try {
        const TextAnswer answer = source_.client->getText(source_.manifestUrl(), kTimeLimit);
        // Set between the request and the parsing: when getText() throws it stays false, when the
        // body does not parse it is already true. Callers tell the two failures apart by this.
        fetched.serverReached = true;
        Json manifest = parseOutsideJson(answer.body);
        if (!manifest.is_object()) {
            log_.error("Update JSON is not a dictionary");
            return fetched;
        }
        // The cache gets a copy first and the result takes the original; the other way round, a
        // moved-from value would be cached.
        cache_->store(manifest);
        fetched.manifest = std::move(manifest);
    } catch (const std::exception& e) {
        log_.error("Unexpected error:", e);
    }
    return fetched;
}

// A failed fetch arrives as an empty object and so yields `fallback`; the text "error" stands for
// an exception caught here.
Json updateCheck::getValue(const std::string& key, const Json& fallback) const {
    try {
        const Json manifest = getJson();
        const auto found = manifest.find(key);
        return found == manifest.end() ? fallback : *found;
    } catch (const std::exception& e) {
        log_.error("checking update", e);
        return "error";
    }
}

Json updateCheck::getVersion() const { return getValue("version", "0.0.0"); }
Json updateCheck::getChangelog() const { return getValue("notes"); }
Json updateCheck::getDate() const { return getValue("date", "2000-01-01"); }

bool updateCheck::operator()() const { return offersNewer(getJson()); }

bool updateCheck::offersNewer(const Json& manifest) const {
    try {
        const auto running = parseVersion(runningRelease_);
        const auto found = manifest.find("version");
        // A manifest without a version counts as "0.0.0", so a running "1.2.0" is offered nothing.
        // The running release is parsed first, so an unreadable one throws even for an empty
        // manifest.
        const auto offered = parseVersion(versionTextOf(found == manifest.end() ? Json("0.0.0") : *found));
        return compare_versions(running, offered) == -1;
    } catch (const std::exception& e) {
        log_.error("update check call", e);
        // The cause goes to the log only; callers see one fixed error type.
        throw UpdateCheckError();
    }
}

bool updateCheck::isCritical() const {
    try {
        const TextAnswer answer = source_.client->getText(source_.criticalListUrl(), kTimeLimit);
        const auto running = parseVersion(runningRelease_);
        for (const auto line : textLines(answer.body)) {
            // Lines are taken in order and the first one above the running release decides, so
            // lines after it are not parsed.
            if (compare_versions(running, parseVersion(line)) == -1) return true;
        }
    } catch (const std::exception&) {
        // Unreachable list or a line that is no version: not critical, as documented.
    }
    return false;
}

Json updateCheck::get() const {
    // One fetch serves the test and the values: a server out of reach costs its time-out once.
    const auto fetched = fetchManifest();
    const auto& manifest = fetched.manifest;
    // The two branches differ in value category, so the conditional makes a temporary, which the
    // const reference keeps alive to the end of the function.
    const Json& offered = manifest ? *manifest : Json::object();
    Json answer = Json::object();
    if (!offersNewer(offered)) {
        answer["available"] = false;
    } else {
        const auto value = [&](const char* key, const char* fallback) {
            const auto found = offered.find(key);
            // Values keep their JSON type: a numeric "date" is passed on as a number, and only an
            // absent key gets the fallback text.
            return found == offered.end() ? Json(fallback) : *found;
        };
        answer["available"] = true;
        answer["date"] = value("date", "2000-01-01");
        answer["changelog"] = value("notes", "---");
        answer["version"] = value("version", "0.0.0");
        answer["critical"] = isCritical();
    }
    answer["serverReached"] = fetched.serverReached;
    // With no answer the result is {"available": false, "serverReached": false}; an unreadable
    // answer gives "serverReached": true and "manifestRead": false.
    if (fetched.serverReached && !manifest) answer["manifestRead"] = false;
    return answer;
}

std::string updateCheck::getStatusMessage() const {
    try {
        const auto fetched = fetchManifest();
        const auto& manifest = fetched.manifest;
        // Tested before offersNewer(), where a missing manifest would otherwise pass for having
        // the latest version.
        if (!manifest) return fetched.serverReached ? kUpdateAnswerUnreadable : kUpdateServerUnreachable;
        if (!offersNewer(*manifest)) return "You have the latest app version";
        return isCritical() ? "Important update available" : "Update available";
    } catch (const std::exception& e) {
        // An UpdateCheckError from offersNewer() ends here as a sentence, while get() lets it
        // through to its caller.
        log_.error("Error in getStatusMessage:", e);
        return "Unable to check for updates";
    }
}

}  // namespace orva
