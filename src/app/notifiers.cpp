#include "app/notifiers.hpp"

#include <iostream>

namespace orva {

NotifierList::NotifierList(std::vector<NotifierInterface*> notifiers)
    : notifiers_(std::move(notifiers)) {}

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

void StatusWidget::addMessage(std::string_view message) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
}

std::vector<std::string> StatusWidget::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string StatusWidget::get_status_text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& message : messages_) text += (text.empty() ? "" : "\n") + message;
    return text;
}

}  // namespace orva
