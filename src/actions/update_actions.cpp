/*
 * Answers the version request and the three update requests by calling the checker, downloader or
 * installer and wrapping the result under "Response". Each step is a request of its own: no
 * handler here starts the next one. The version needs no token at any address, whereas the update
 * requests use the strictest level.
 */
#include "actions/update_actions.hpp"

#include "api/request.hpp"
#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "link/exceptions.hpp"
#include "remote/update_downloader.hpp"
#include "remote/update_installer.hpp"

namespace orva {

getVersion::getVersion(std::string version) : version_(std::move(version)) {
    setName("getVersion");
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void getVersion::execute(Request& request, const ActionExtras&) {
    logger().info(LogType::general, "getVersion execute");
    request.add_to_Response(Request::Json{{"Response", {{"version", version_}}}});
}

checkUpdateA::checkUpdateA(updateCheck checker, std::shared_ptr<const updateDownloader> downloader)
    : checker_(std::move(checker)), downloader_(std::move(downloader)) {
    setName("checkUpdate");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void checkUpdateA::execute(Request& request, const ActionExtras&) {
    Json answer = checker_.get();
    // True only in the state downloaded; every other state reads as false.
    if (downloader_) answer["downloaded"] = downloader_->dwnlStatus() == DownloadState::downloaded;
    request.add_to_Response(Request::Json{{"Response", answer}});
}

downloadUpdateAction::downloadUpdateAction(std::shared_ptr<updateDownloader> downloader, std::string serverUrl)
    : downloader_(std::move(downloader)), serverUrl_(std::move(serverUrl)) {
    setName("downloadUpdate");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadUpdateAction::execute(Request& request, const ActionExtras&) {
    // serverUrl_ serves this log line only; download() is called without it.
    logger().info(LogType::general, serverUrl_, downloader_->folder().path());
    const DownloadState state = downloader_->download();
    request.add_to_Response(Request::Json{{"Response", {{"status", downloadStateText(state)}}}});
}

updateAction::updateAction(std::unique_ptr<UpdateInstaller> installer, EventManager* events)
    : installer_(std::move(installer)), events_(events) {
    setName("installUpdate");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

// Defined here, where UpdateInstaller is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
updateAction::~updateAction() = default;

void updateAction::execute(Request& request, const ActionExtras&) {
    try {
        installer_->install();
    } catch (const UpdateRefusal& e) {
        // Only an UpdateRefusal is turned into a requestException with the same text; other
        // exceptions pass through as they are.
        throw requestException(e.what());
    }
    request.add_to_Response(Request::Json{{"Response", {{"status", "updating"}}}});
    // Triggered after install() has returned and the answer is in place, because the event carries
    // that response. A refused install triggers nothing.
    if (events_ != nullptr) events_->trigger(EventName::UPDATE_START, Json(request.get_response_to_send()));
}

}  // namespace orva
