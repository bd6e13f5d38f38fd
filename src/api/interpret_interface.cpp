/*
 * Takes one request from name lookup to a finished, logged response. The command's name picks the
 * action, a token from the command or the connection feeds canExecute, and only a permitted,
 * well-formed request reaches execute. Refusals and exceptions become errors on the request, so
 * one shared tail finishes and logs every outcome that leaves the try block.
 */
#include "api/interpret_interface.hpp"

#include <exception>

#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/client_json.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {

constexpr const char* kGenericError = "An unhandled error occurred during execution. Please try again!";
constexpr std::size_t kLoggedResponseLimit = 1000;

// A client-chosen text in a log line: control characters escaped so it cannot forge lines.
std::string logSafe(const Request::Json& value) {
    // A value that is not a string, such as a number sent as the name, is logged as its JSON text.
    if (!value.is_string()) return logExcerpt(dumpClientJson(value));
    const auto& text = value.get_ref<const std::string&>();
    for (unsigned char c : text) {
        // One byte below 0x20, or 0x7F, sends the whole text through the JSON dump; a name holding
        // a line feed (0x0A) is thus not logged raw.
        if (c < 0x20 || c == 0x7F) return logExcerpt(dumpClientJson(value));
    }
    return logExcerpt(text);
}

std::string maskedResponse(const Request& request) { return logExcerpt(maskedClientJson(request.get_response()).text); }

}  // namespace

InterpretInterface::InterpretInterface(std::vector<std::shared_ptr<Action>> actions, DispatcherOptions options)
    : actions_(std::move(actions)), options_(options) {}

TokenManager& InterpretInterface::tokens() const {
    return options_.tokens ? *options_.tokens : TokenManager::instance();
}

Request& InterpretInterface::interpret_Request(Request& request, const ActionExtras& extras) {
    try {
        const auto& command = request.command();
        const auto& name = command.at("Request");
        std::shared_ptr<Action> action;
        // A name that is not a string leaves action null and gets the same answer as an
        // unregistered one.
        if (name.is_string()) action = actions_.find(name.get_ref<const std::string&>());
        if (!action) {
            logger().error("Unknown command:", logSafe(name));
            request.addError("Unknown command");
        } else {
            std::string token;
            // A missing or non-string token stays empty and is still put to validate_token.
            if (auto t = command.find("token"); t != command.end() && t->is_string()) token = t->get<std::string>();
            bool hasValidToken = tokens().validate_token(token);
            // The connection's token is tried only when the command's own fails, so either one is
            // enough.
            if (!hasValidToken && request.connectionToken()) {
                hasValidToken = tokens().validate_token(*request.connectionToken());
            }
            const std::string clientIp = request.clientIp().value_or("");
            const ExecDecision decision = action->canExecute(clientIp, hasValidToken, request.isWebsocket(),
                                                             request.trustedOrigin(), options_.alwaysToken);
            if (!decision) {
                logger().info(LogType::interpreting, action->name(), "can't execute");
                // The refusal is tested before constructionFailed, so a client without permission
                // gets the block message even for a malformed request.
                request.addError(decision.lastExecBlockMessage);
            } else if (request.constructionFailed()) {
                // The envelope was already refused; running on defaults could act on every meter.
                logger().info(LogType::interpreting, action->name(), "not executed: the request is malformed");
            } else {
                action->execute(request, extras);
            }
        }
    } catch (const requestException& e) {
        // Building the log line may itself throw; the inner catch drops that, so addError still
        // runs.
        try {
            logger().error("Error handling command", e.what(), "request", request.printable(), "->",
                           maskedResponse(request));
        } catch (...) {
        }
        request.addError(e.what());
    } catch (const std::exception& e) {
        try {
            logger().error("Error handling command", e.what(), "request", request.printable(), "->",
                           maskedResponse(request));
        } catch (...) {
        }
        // The client gets only this fixed text, while e.what() goes to the log; a
        // requestException's text is passed on instead.
        request.addError(kGenericError);
    } catch (...) {
        try {
            logger().error("Error handling command", "unknown error", "request", request.printable());
        } catch (...) {
        }
        request.addError(kGenericError);
    }

    // This runs after success and failure alike, but outside the try: an exception from here does
    // reach the caller.
    request.process_response();
    if (LoggerClass::categoryEnabled(LogType::interpreting)) {
        // Measured without a copy of the response: a history reply may hold megabytes.
        const MaskedClientText response = maskedClientJson(request.get_response(), kLoggedResponseLimit - 1);
        if (response.complete) {
            logger().info(LogType::interpreting, request.printable(), "->", response.text);
        } else {
            // A response cut at the limit is replaced by its length, so a huge reply adds one
            // number to the log.
            logger().info(LogType::interpreting, request.printable(), "->", response.length);
        }
    }
    return request;
}

}  // namespace orva
