#include "app/notifiers.hpp"

#include <iostream>
#include <thread>

#include "core/build_params.hpp"
#include "core/logger.hpp"

namespace orva {

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

NotifierList::NotifierList(std::vector<NotifierInterface*> notifiers) : notifiers_(std::move(notifiers)) {}

void NotifierList::showNotifier() {
    for (auto* notifier : notifiers_) notifier->showNotifier();
}

void NotifierList::addMessage(std::string_view message) {
    for (auto* notifier : notifiers_) notifier->addMessage(message);
}

PrintNotifier::PrintNotifier() : PrintNotifier(std::cout) {}
PrintNotifier::PrintNotifier(std::ostream& out) : out_(out) {}

void PrintNotifier::addMessage(std::string_view message) {
    // Flushed so a service manager's journal shows each step as it happens.
    out_ << message << std::endl;
    out_.clear();  // no console attached: the message is dropped, the log still has it
}

StatusWidget::StatusWidget(std::shared_ptr<DesktopUi> desktop) : desktop_(std::move(desktop)) {}

void StatusWidget::addMessage(std::string_view message) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
}

std::vector<std::string> StatusWidget::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string StatusWidget::joinedMessages() const {
    std::lock_guard lock(mutex_);
    return joinedLines(messages_);
}

std::string StatusWidget::get_status_text() const {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return "OrvaLINK is running\nNo status messages available.";
    return joinedLines(messages_);
}

TextWindowOptions StatusWidget::statusWindow(std::string text) {
    TextWindowOptions window;
    window.title = "OrvaLINK status";
    window.width = 400;
    window.height = 300;
    window.text = std::move(text);
    window.wordWrap = true;
    window.readOnly = true;
    window.padding = 10;
    return window;
}

void StatusWidget::run() {
    if ((desktop_ ? desktop_->os() : buildParams().os).is(OsKind::Darwin)) return;
    WindowsShell* shell = desktop_ ? desktop_->windowsShell() : nullptr;
    if (shell == nullptr) return;  // no window toolkit in this build
    try {
        // The thread holds a share of the binding and its own copy of the text, never the
        // widget, which may go first.
        std::thread([shell = std::shared_ptr<WindowsShell>(desktop_, shell), window = statusWindow(joinedMessages())] {
            try {
                shell->showTextWindow(window);
            } catch (const std::exception& e) {
                logger().error("Status window failed:", e);
            }
        }).detach();
    } catch (const std::exception& e) {
        logger().error("Status window failed:", e);
    }
}

}  // namespace orva
