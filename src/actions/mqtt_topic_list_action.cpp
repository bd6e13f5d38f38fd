#include "actions/mqtt_topic_list_action.hpp"

#include "api/request.hpp"
#include "core/config.hpp"
#include "core/secrets.hpp"

namespace orva {

mqttTopicList::mqttTopicList(Config& settings) : settings_(settings) {
    setName("getMqttTopicList");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void mqttTopicList::execute(Request& request, const ActionExtras&) {
    Json list = Json::array();
    const Json topics = settings_.getMqtt();
    for (auto it = topics.begin(); it != topics.end(); ++it) {
        // A hand-edited entry that is not an object is listed by its name alone, so one bad entry
        // does not hide the others.
        Json entry = it.value().is_object() ? maskSecrets(it.value()) : Json::object();
        entry["Topic"] = it.key();
        list.push_back(std::move(entry));
    }
    request.add_to_Response(Json{{"Response", std::move(list)}});
}

}  // namespace orva
