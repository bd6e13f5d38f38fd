/*
 * Assembles the values the self-update works with and finds a platform's download entry in the
 * manifest. The service's setup is the general one filled with the build's own values. The HTTPS
 * client and the manifest cache are held by shared pointers, so copies of a setup go on using the
 * same two.
 */
#include "remote/update_setup.hpp"

#include <stdexcept>

#include "core/build_params.hpp"
#include "core/constants.hpp"

namespace orva {
namespace {

// Tells an absent member from one of the wrong type in its message, where `what` names it. The
// returned reference points into `holder`, so the manifest must outlive the entry found in it.
const Json& objectMember(const Json& holder, const std::string& key, const std::string& what) {
    const auto found = holder.find(key);
    if (found == holder.end()) throw std::runtime_error("The update manifest has no " + what);
    if (!found->is_object()) throw std::runtime_error("The update manifest's " + what + " is no object");
    return *found;
}

}  // namespace

UpdateSetup makeUpdateSetup(const UpdateServerAddress& server, UpdatePlatform platform, std::filesystem::path folder,
                            std::string runningRelease) {
    UpdateSetup setup;
    setup.source.baseUrl = server.baseUrl;
    setup.source.client = std::make_shared<HttpsClient>(HttpsClientOptions{server.trustAnchor});
    setup.cache = std::make_shared<UpdateManifestCache>();
    setup.runningRelease = std::move(runningRelease);
    setup.platform = std::move(platform);
    setup.folder = std::move(folder);
    return setup;
}

UpdateSetup serviceUpdateSetup(const std::optional<UpdateServerAddress>& server) {
    UpdatePlatform platform{buildParams().os, buildParams().architecture, KD72Serial()};
    // A given address replaces the URL and the trust anchor together; the build's own URL comes
    // without an extra anchor.
    return makeUpdateSetup(server.value_or(UpdateServerAddress{updateServerURL(), std::nullopt}), std::move(platform),
                           update_path(), orvalinkRelease());
}

const Json& downloadEntry(const Json& manifest, const UpdatePlatform& platform) {
    if (!manifest.is_object()) throw std::runtime_error("The update manifest is no object");
    const Json& platforms = objectMember(manifest, "platforms", "\"platforms\"");
    // The serial decides before system and architecture, so a gateway gets its entry even if the
    // build has no architecture.
    if (!platform.kd72Serial.empty()) return objectMember(platforms, "KD72", "entry \"KD72\"");
    const Json& system = objectMember(platforms, platform.os.name, "entry \"" + platform.os.name + "\"");
    // Must precede the dereferences below, since the architecture is optional.
    if (!platform.architecture) throw std::runtime_error("This build has no architecture to choose an update entry by");
    return objectMember(system, *platform.architecture,
                        "entry \"" + platform.os.name + "\".\"" + *platform.architecture + "\"");
}

}  // namespace orva
