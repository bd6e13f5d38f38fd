#pragma once
// The start-up status messages go to every notifier of a list: the status store, the console
// and the log.

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/notifier.hpp"
#include "platform/desktop_ui.hpp"

namespace orva {

// The lines joined by line feeds, none after the last.
std::string joinedLines(const std::vector<std::string>& lines);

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

// A notifier that can give its collected texts as one status text.
class StatusTextSource {
public:
    virtual ~StatusTextSource() = default;
    virtual std::string get_status_text() const = 0;
};

// A notifier that keeps the texts it received, oldest first.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    virtual std::vector<std::string> messages() const = 0;
};

// Keeps every start-up message for the life of the process and shows them in a desktop status
// window, each window on a thread of its own that ends when the window is closed.
class StatusWidget : public NotifierInterface, public StatusTextSource, public MessageSource {
public:
    // `desktop` gives the platform and the window toolkit; none: no window can be opened.
    explicit StatusWidget(std::shared_ptr<DesktopUi> desktop = nullptr);

    void addMessage(std::string_view message) override;
    std::vector<std::string> messages() const override;
    // The messages one per line; two lines saying so when there are none.
    std::string get_status_text() const override;
    void showNotifier() override { run(); }
    // Opens one status window on a new thread and returns at once; nothing on macOS, whose
    // menu shows the text in a dialog of its own.
    void run();

    // The status window for `text`: title, size, wrapping, read-only and padding.
    static TextWindowOptions statusWindow(std::string text);

private:
    std::string joinedMessages() const;

    std::shared_ptr<DesktopUi> desktop_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace orva
