/*
 * Fills the settings a caller left empty from build values, and picks which of the two hosts a
 * meter's type code belongs to.
 */
#include "remote/cloud_link_settings.hpp"

#include "core/constants.hpp"
#include "core/helpers.hpp"
#include "device/meter_models.hpp"

namespace orva {

CloudLinkSettings CloudLinkSettings::resolved() const {
    CloudLinkSettings s = *this;
    if (s.host.empty()) s.host = OrvaNetHOST();
    if (s.host2.empty()) s.host2 = OrvaNetHOST2();
    if (s.port == 0) s.port = OrvaNetPORT;
    if (s.caFile.empty()) s.caFile = getAssetsPath() / "stationsCA.crt";
    return s;
}

// The reference points into this object, which must outlive it.
const std::string& CloudLinkSettings::hostFor(const std::string& type) const {
    return meterModel(type).cloud == CloudHost::second ? host2 : host;
}

}  // namespace orva
