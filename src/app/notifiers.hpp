#pragma once
// The start-up status messages go to every notifier of a list: the status store, the console
// and the log.

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "core/notifier.hpp"

namespace orva {

// Forwards every call to its members in order; a failing member stops the forwarding and the
// failure reaches the caller.
class NotifierList : public NotifierInterface {
public:
    explicit NotifierList(std::vector<NotifierInterface*> notifiers);
    void showNotifier() override;
    void addMessage(std::string_view message) override;
    const std::vector<NotifierInterface*>& notifiers() const { return notifiers_; }

private:
    std::vector<NotifierInterface*> notifiers_;
};

// Writes each message and a line end to standard output (or the given stream).
class PrintNotifier : public NotifierInterface {
public:
    PrintNotifier();
    explicit PrintNotifier(std::ostream& out);
    void addMessage(std::string_view message) override;

private:
    std::ostream& out_;
};

// Keeps every message for the desktop status window; this build shows no window.
class StatusWidget : public NotifierInterface {
public:
    void addMessage(std::string_view message) override;
    std::vector<std::string> messages() const;
    std::string get_status_text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace orva
