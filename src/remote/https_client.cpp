/*
 * Fetches https addresses with libcurl, either as a bounded text in memory or streamed into an
 * open file. Both calls fill a Transfer, let prepare set the common options, add their own write
 * callback and then block in perform. The callbacks share that Transfer: one that ends the
 * transfer leaves its reason there, and perform prefers it to curl's own text. The curl handle
 * keeps raw pointers to the Transfer and the error buffer, so both are declared before it and
 * outlive it.
 */
#include "remote/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace orva {
namespace {

// Must run before the first curl_easy_init. Threads that start their first transfers together wait
// here until the set-up is done.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What the callbacks of one transfer share.
struct Transfer {
    const StopRequested* stop = nullptr;
    const std::filesystem::path* trustAnchor = nullptr;
    CURL* easy = nullptr;
    // Text answers.
    std::string* text = nullptr;
    // Package downloads.
    int fd = -1;
    std::uint64_t maxBytes = 0;
    std::uint64_t written = 0;
    // Below 1 byte/s for this long ends the transfer: bytes are counted per window of this length.
    // The window opens once the TLS session is up; until then the connection time limit holds.
    std::chrono::milliseconds stallTime{0};
    bool connected = false;
    std::chrono::steady_clock::time_point windowStart;
    curl_off_t windowBytes = 0;
    // Why a callback ended the transfer.
    std::string failure;
};

size_t collectText(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Tested before the append, so the body never grows past the limit; an answer of exactly the
    // limit passes. Returning fewer bytes than were offered makes curl end the transfer.
    if (transfer.text->size() + bytes > kMaxTextAnswerBytes) {
        transfer.failure = "The answer is larger than " + std::to_string(kMaxTextAnswerBytes) + " bytes";
        return 0;
    }
    transfer.text->append(data, bytes);
    return bytes;
}

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Keeps the body of an answer outside 200 to 299 out of the file. CURLOPT_FAILONERROR alone
    // acts only from 400 up.
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        transfer.failure = "The server answered with status " + std::to_string(status);
        return 0;
    }
    // Also catches a body whose length was not announced, which CURLOPT_MAXFILESIZE_LARGE cannot
    // judge in advance.
    if (transfer.written + bytes > transfer.maxBytes) {
        transfer.failure = "The package is larger than " + std::to_string(transfer.maxBytes) + " bytes";
        return 0;
    }
    size_t done = 0;
    // A write may take only part of the data, so the loop goes on from `done` until the chunk is
    // complete.
    while (done < bytes) {
        const ssize_t put = ::write(transfer.fd, data + done, bytes - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            transfer.failure = std::string("Cannot write the package: ") + std::strerror(errno);
            return 0;
        }
        done += static_cast<size_t>(put);
    }
    transfer.written += bytes;
    return bytes;
}

// Called often while data flows and about once a second while it does not.
int watchTransfer(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& transfer = *static_cast<Transfer*>(user);
    // Both the pointer and the function may be empty: callers that pass no stop function hand over
    // an empty one, and calling that would throw.
    if (transfer.stop && *transfer.stop && (*transfer.stop)()) {
        transfer.failure = "The transfer was stopped";
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!transfer.connected) {
        // The time stays 0 until the TLS handshake is over. The first call after that opens the
        // window and takes the bytes so far as its baseline.
        curl_off_t handshakeDone = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
        if (handshakeDone == 0) return 0;
        transfer.connected = true;
        transfer.windowStart = now;
        transfer.windowBytes = received + sent;
        return 0;
    }
    const auto elapsed = now - transfer.windowStart;
    if (elapsed >= transfer.stallTime) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        // With a window of 60 s checked at 61 s, fewer than 61 bytes is a stall. The minimum of 1
        // covers windows under a second, where `seconds` is 0.
        if (received + sent - transfer.windowBytes < std::max<curl_off_t>(1, seconds)) {
            transfer.failure = "The transfer stalled";
            return 1;
        }
        // Each window starts from zero, so an early burst does not excuse later silence. If data
        // stops just after a window opens, that window still passes and the next one ends the
        // transfer, nearly two stall times later.
        transfer.windowStart = now;
        transfer.windowBytes = received + sent;
    }
    return 0;
}

// Adds the extra anchor to the store curl has already filled with the system's authorities.
CURLcode addTrustAnchor(CURL*, void* sslContext, void* user) {
    // curl calls this while it sets up the TLS context. An anchor that cannot be loaded fails the
    // connection instead of leaving it with the system's authorities alone.
    const auto& transfer = *static_cast<Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr || X509_STORE_load_file(store, transfer.trustAnchor->c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// curl reads `value` as a variadic argument, so its type must be exactly the one the option
// expects: 1L, not 1. A refused option throws, so no transfer runs without a setting it relies on.
void setOption(CURL* easy, CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw HttpsError("The HTTPS client lacks a required option");
}

Easy prepare(const std::string& url, Transfer& transfer, char* errorText, std::chrono::milliseconds connectTime,
             std::chrono::milliseconds stallTime) {
    if (!isHttpsAddress(url)) throw HttpsError("Only https addresses are fetched: " + url);
    initialiseCurlOnce();
    Easy easy(curl_easy_init());
    if (!easy) throw HttpsError("Cannot start an HTTPS transfer");
    CURL* e = easy.get();
    transfer.easy = e;
    setOption(e, CURLOPT_URL, url.c_str());
    setOption(e, CURLOPT_ERRORBUFFER, errorText);
    // Keeps curl from using signals for its timeouts, which would affect the whole process when
    // transfers run on several threads.
    setOption(e, CURLOPT_NOSIGNAL, 1L);
    setOption(e, CURLOPT_PROTOCOLS_STR, "https");
    setOption(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setOption(e, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(e, CURLOPT_MAXREDIRS, 10L);
    setOption(e, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(e, CURLOPT_SSL_VERIFYHOST, 2L);
    setOption(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setOption(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTime.count()));
    transfer.stallTime = stallTime;
    // Progress calls are off by default; without this line watchTransfer would never run, and
    // neither a stop request nor a stall would be noticed.
    setOption(e, CURLOPT_NOPROGRESS, 0L);
    setOption(e, CURLOPT_XFERINFOFUNCTION, watchTransfer);
    setOption(e, CURLOPT_XFERINFODATA, &transfer);
    if (transfer.trustAnchor != nullptr) {
#if LIBCURL_VERSION_NUM >= 0x075700
        // A cached store would carry the added anchor into transfers that were not given it.
        setOption(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
        setOption(e, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchor);
        setOption(e, CURLOPT_SSL_CTX_DATA, &transfer);
    }
    return easy;
}

void perform(CURL* easy, const Transfer& transfer, const char* errorText) {
    const CURLcode code = curl_easy_perform(easy);
    if (code == CURLE_OK) return;
    // When a callback ends the transfer, curl's code only says that it was aborted or that writing
    // failed, so the callback's own reason comes first.
    if (!transfer.failure.empty()) throw HttpsError(transfer.failure);
    std::string text = curl_easy_strerror(code);
    // The callers clear the buffer beforehand, so an empty one means curl had no detail to add.
    if (errorText[0] != '\0') text += std::string(": ") + errorText;
    throw HttpsError(text);
}

}  // namespace

bool isHttpsAddress(const std::string& url) {
    static constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

TextAnswer HttpsClient::getText(const std::string& url, std::chrono::milliseconds timeLimit,
                                const StopRequested& stop) const {
    TextAnswer answer;
    Transfer transfer;
    transfer.stop = &stop;
    transfer.text = &answer.body;
    if (options_.extraTrustAnchor) transfer.trustAnchor = &*options_.extraTrustAnchor;
    char errorText[CURL_ERROR_SIZE] = {};
    // The one limit serves as both connection time and stall time. It does not cap the total: an
    // answer that keeps flowing may take longer.
    Easy easy = prepare(url, transfer, errorText, timeLimit, timeLimit);
    setOption(easy.get(), CURLOPT_WRITEFUNCTION, collectText);
    setOption(easy.get(), CURLOPT_WRITEDATA, &transfer);
    perform(easy.get(), transfer, errorText);
    // The status is only passed on, not judged, so an error page comes back as a normal answer.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::uint64_t HttpsClient::download(const std::string& url, int fd, const DownloadLimits& limits,
                                    const StopRequested& stop) const {
    Transfer transfer;
    transfer.stop = &stop;
    transfer.fd = fd;
    transfer.maxBytes = limits.maxBytes;
    if (options_.extraTrustAnchor) transfer.trustAnchor = &*options_.extraTrustAnchor;
    char errorText[CURL_ERROR_SIZE] = {};
    Easy easy = prepare(url, transfer, errorText, limits.connectTime, limits.stallTime);
    setOption(easy.get(), CURLOPT_WRITEFUNCTION, writeToFile);
    setOption(easy.get(), CURLOPT_WRITEDATA, &transfer);
    // An announced length above the cap ends the transfer before its body.
    setOption(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    setOption(easy.get(), CURLOPT_FAILONERROR, 1L);
    perform(easy.get(), transfer, errorText);
    // An answer without a body never reaches writeToFile, so its status is checked here; a 304,
    // for example, would otherwise pass as a download of 0 bytes.
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw HttpsError("The server answered with status " + std::to_string(status));
    return transfer.written;
}

}  // namespace orva
