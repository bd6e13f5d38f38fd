#pragma once
// The version and self-update requests: "getVersion", "checkUpdate", "downloadUpdate" and
// "installUpdate", thin over the update checker, downloader and installer.

#include <memory>
#include <string>

#include "api/action.hpp"
#include "remote/update_check.hpp"

namespace orva {

class EventManager;
class UpdateInstaller;
class updateDownloader;

class getVersion : public Action {
public:
    explicit getVersion(std::string version);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::string version_;
};

class checkUpdateA : public Action {
public:
    // Without a downloader the answer has no "downloaded".
    explicit checkUpdateA(updateCheck checker, std::shared_ptr<const updateDownloader> downloader = nullptr);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    updateCheck checker_;
    std::shared_ptr<const updateDownloader> downloader_;
};

class downloadUpdateAction : public Action {
public:
    downloadUpdateAction(std::shared_ptr<updateDownloader> downloader, std::string serverUrl);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<updateDownloader> downloader_;
    std::string serverUrl_;
};

class updateAction : public Action {
public:
    // `events` may be null: nobody hears UPDATE_START.
    updateAction(std::unique_ptr<UpdateInstaller> installer, EventManager* events);
    ~updateAction() override;
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::unique_ptr<UpdateInstaller> installer_;
    EventManager* events_;
};

}  // namespace orva
