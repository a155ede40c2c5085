/*
 * Sends one HTTPS request through libcurl, which is loaded with dlopen on first use and called
 * through a table of resolved function pointers. send() first checks the address, method, headers
 * and host mappings. It then sets up an easy handle limited to verified HTTPS with no redirects
 * and drives it through its own multi handle in a polling loop that enforces an idle limit, an
 * overall deadline and cancellation. Exchange takes libcurl's header and body callbacks, gives the
 * receiver the head and then each body chunk, and keeps any exception until send() rethrows it
 * after the loop.
 */
#include "platform/CurlHttpsClient.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/Cancellation.hpp"
#include "core/Text.hpp"
#include "core/Url.hpp"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl is opened on the first request, not linked: with the TLS,
// Kerberos, LDAP and SSH libraries it pulls in and its global set-up, it
// weighs several megabytes in a process, and the desktop app spends most of
// its life without a request to send.
struct Curl {
    // Each member has the exact type of the libcurl function of the same name, so calls through it
    // are type-checked as if the library were linked.
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_perform) multiPerform;
    decltype(&::curl_multi_poll) multiPoll;
    decltype(&::curl_multi_wakeup) multiWakeup;
    decltype(&::curl_multi_info_read) multiInfoRead;
};

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    // A null result means the symbol is missing, and then the whole library counts as unusable.
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// The library, opened and set up once for the process (never closed: its
// global state stays for the handles of every later request); null when it
// cannot be loaded.
const Curl* openCurl() {
    // RTLD_NOW resolves every symbol at once, so a broken library fails here and not in the middle
    // of a request. RTLD_LOCAL keeps its symbols out of later lookups.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    // Static, so the returned pointer stays valid for the life of the process; it is filled only
    // by the single call from curl().
    static Curl curl{};
    const bool complete = resolve(library, "curl_global_init", curl.globalInit) &&
                          resolve(library, "curl_easy_init", curl.easyInit) &&
                          resolve(library, "curl_easy_cleanup", curl.easyCleanup) &&
                          resolve(library, "curl_easy_setopt", curl.easySetopt) &&
                          resolve(library, "curl_easy_getinfo", curl.easyGetinfo) &&
                          resolve(library, "curl_slist_append", curl.slistAppend) &&
                          resolve(library, "curl_slist_free_all", curl.slistFreeAll) &&
                          resolve(library, "curl_multi_init", curl.multiInit) &&
                          resolve(library, "curl_multi_cleanup", curl.multiCleanup) &&
                          resolve(library, "curl_multi_add_handle", curl.multiAddHandle) &&
                          resolve(library, "curl_multi_remove_handle", curl.multiRemoveHandle) &&
                          resolve(library, "curl_multi_perform", curl.multiPerform) &&
                          resolve(library, "curl_multi_poll", curl.multiPoll) &&
                          resolve(library, "curl_multi_wakeup", curl.multiWakeup) &&
                          resolve(library, "curl_multi_info_read", curl.multiInfoRead);
    // Global set-up runs only after all fifteen functions have resolved. A missing symbol or a
    // failed set-up makes curl() throw for every later request.
    if (!complete || curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return nullptr;
    }
    return &curl;
}

const Curl& curl() {
    // The function-local static loads the library once, thread-safely, on the first call. A failed
    // load is remembered, so each later call throws HttpsError::unknown without trying again.
    static const Curl* const loaded = openCurl();
    if (loaded == nullptr) {
        throw HttpsFailure(HttpsError::unknown);
    }
    return *loaded;
}

struct EasyDeleter {
    // The deleters reach libcurl through curl(), which has already loaded by then, because a
    // handle can only exist after a successful load.
    void operator()(CURL* handle) const noexcept { curl().easyCleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const noexcept { curl().multiCleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl().slistFreeAll(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Keeps the transfer attached to its multi handle for as long as it runs.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        // If adding fails, the constructor throws, so no destructor will try to remove a handle
        // that was never added.
        if (curl().multiAddHandle(multi_, easy_) != CURLM_OK) {
            throw HttpsFailure(HttpsError::unknown);
        }
    }
    ~Attachment() { curl().multiRemoveHandle(multi_, easy_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

void append(List& list, const std::string& line) {
    curl_slist* extended = curl().slistAppend(list.get(), line.c_str());
    if (extended == nullptr) {
        throw std::bad_alloc();
    }
    // slist_append returns the head of the list: the old head for a non-empty list, a new node for
    // an empty one. Releasing and then resetting gives that head to the unique_ptr without freeing
    // the list it already held. On failure the old list is left whole.
    list.release();
    list.reset(extended);
}

bool isToken(std::string_view text) noexcept {
    // An HTTP token: one or more letters, digits or the listed punctuation marks. Spaces, colons
    // and control bytes make it invalid.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiAlphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool isFieldValue(std::string_view text) noexcept {
    // A CR, LF or NUL in a value would end the header line early or start a new header.
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

template <class Option, class Value>
void set(CURL* easy, Option option, Value value) {
    // Any option libcurl refuses fails the whole request as HttpsError::unknown, so the request is
    // never sent with fewer settings than asked for.
    if (curl().easySetopt(easy, option, value) != CURLE_OK) {
        throw HttpsFailure(HttpsError::unknown);
    }
}

HttpsError errorOf(CURLcode code) noexcept {
    // Maps libcurl's result codes onto the few HttpsError cases. Unlisted codes, including the
    // write error a callback causes by returning 0, become unknown, but send() handles such stops
    // before it calls this.
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpsError::badURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpsError::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return HttpsError::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpsError::timedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpsError::secureConnectionFailed;
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return HttpsError::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpsError::badServerResponse;
        default:
            return HttpsError::unknown;
    }
}

// The state the transfer's callbacks share with send(). Callbacks never let
// an exception cross libcurl: they keep it and stop the transfer, and send()
// throws it once libcurl has returned.
class Exchange {
public:
    // url is held by reference; send() keeps request.url alive for the whole exchange.
    Exchange(CURL* easy, const std::string& url, HttpsResponseReceiver& receiver)
        : easy_(easy), url_(url), receiver_(receiver), lastActivity_(Clock::now()) {}

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        // libcurl passes size times count bytes. Returning any other count makes libcurl stop the
        // transfer with a write error.
        return static_cast<Exchange*>(self)->header(std::string_view(data, size * count));
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->body(std::string_view(data, size * count));
    }

    std::exception_ptr failure() const noexcept { return failure_; }
    bool skipped() const noexcept { return skipped_; }
    bool headDelivered() const noexcept { return headDelivered_; }
    Clock::time_point lastActivity() const noexcept { return lastActivity_; }

private:
    // Called once per header line, including the status line and the blank line that ends a header
    // block. Only the blank line can deliver the head.
    std::size_t header(std::string_view line) {
        lastActivity_ = Clock::now();
        if (line != "\r\n" && line != "\n") {
            return line.size();
        }
        long status = 0;
        curl().easyGetinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer (100 Continue, 103 Early Hints) is followed by
        // the final one.
        if (status >= 100 && status < 200) {
            return line.size();
        }
        // Returning 0 in place of the line length stops the transfer when the head was skipped or
        // the receiver threw.
        return deliverHead() ? line.size() : 0;
    }

    std::size_t body(std::string_view chunk) {
        lastActivity_ = Clock::now();
        // Delivers the head first if no blank header line has done so. After a skip, the first
        // chunk stops the transfer.
        if (!headDelivered_ && !deliverHead()) {
            return 0;
        }
        try {
            receiver_.body(viewOf(chunk));
        } catch (...) {
            failure_ = std::current_exception();
            return 0;
        }
        return chunk.size();
    }

    // False when the transfer must stop here.
    bool deliverHead() {
        // A later blank line, such as the end of trailers, does not call the receiver again; it
        // repeats the earlier decision.
        if (headDelivered_) {
            return !skipped_;
        }
        // Marked as delivered before the receiver runs, so a receiver that throws is never asked
        // twice.
        headDelivered_ = true;
        HttpsResponseHead head;
        long status = 0;
        curl().easyGetinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        head.status = int(status);
        head.url = url_;
        curl_off_t length = -1;
        // -1, meaning no Content-Length, leaves declaredLength unset; 0 is a real declared length.
        if (curl().easyGetinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            head.declaredLength = std::int64_t(length);
        }
        try {
            // A skip ends the transfer here, and send() then returns quietly instead of reporting
            // libcurl's write error.
            skipped_ = receiver_.head(head) == HttpsBodyDecision::skip;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
        return !skipped_;
    }

    CURL* easy_;
    const std::string& url_;
    HttpsResponseReceiver& receiver_;
    std::exception_ptr failure_;
    bool headDelivered_ = false;
    bool skipped_ = false;
    Clock::time_point lastActivity_;
};

// A wait the clock can add to now: a timeout that is not a positive number
// has passed at once, and a very long one is cut to a century.
Clock::duration clockDuration(std::chrono::duration<double> seconds) {
    // 24 × 365 × 100 hours, without leap days. Example: 30 s stays 30 s. Zero, a negative value
    // and NaN (since !(NaN > 0) holds) all give zero. Infinity is cut to the century, which keeps
    // now() plus the wait inside the clock's range.
    const auto century = std::chrono::duration<double>(std::chrono::hours(24 * 365 * 100));
    if (!(seconds.count() > 0)) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::min(seconds, century));
}

}  // namespace

CurlHttpsClient::CurlHttpsClient() = default;

void CurlHttpsClient::send(const HttpsRequest& request, const HttpsSessionConfiguration& configuration,
                           HttpsResponseReceiver& receiver, std::stop_token stop) {
    const std::optional<Url> url = Url::parse(request.url);
    // Credentials inside the address would be sent as a login: refused, as
    // the client keeps no credentials of any kind.
    if (!url || url->scheme() != "https" || !url->host() || url->hasUserInfo()) {
        throw HttpsFailure(HttpsError::badURL);
    }
    // The method goes into the request line as it stands, so a space or line break in it would
    // change the request.
    if (!isToken(request.method)) {
        throw std::invalid_argument("HTTP method is not a token");
    }
    List headers;
    // Headers are checked before any handle exists, so a bad one throws std::invalid_argument
    // before any network work.
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isFieldValue(value)) {
            throw std::invalid_argument("HTTP header would break the request");
        }
        append(headers, name + ": " + value);
    }
    List mappings;
    // CURLOPT_RESOLVE entries read host:port:address, and commas separate several addresses. A
    // comma is refused so that each mapping holds exactly one address.
    for (const HttpsHostMapping& mapping : configuration.hostMappings) {
        if (!isToken(mapping.host) || !isFieldValue(mapping.address) ||
            mapping.address.find(',') != std::string::npos) {
            throw std::invalid_argument("host mapping is malformed");
        }
        append(mappings, mapping.host + ":" + std::to_string(mapping.port) + ":" + mapping.address);
    }
    // Last point to stop before the handle and the connection are made.
    throwIfCancelled(stop);

    const Easy easy(curl().easyInit());
    if (!easy) {
        throw HttpsFailure(HttpsError::unknown);
    }
    Exchange exchange(easy.get(), request.url, receiver);
    // The options below allow only https, for the URL and for any redirect, which is not followed
    // anyway. They avoid signals and require TLS 1.2 or later with peer and host-name checks
    // (VERIFYHOST 2). They also keep proxy CONNECT replies out of the header callback and ignore
    // .netrc, so no stored login is sent.
    CURL* const handle = easy.get();
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "https");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(handle, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
    // GET uses libcurl's plain form; any other token is sent as written.
    if (request.method == "GET") {
        set(handle, CURLOPT_HTTPGET, 1L);
    } else {
        set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Empty lists are left unset: a null unique_ptr means no entry was appended.
    if (headers) {
        set(handle, CURLOPT_HTTPHEADER, headers.get());
    }
    if (mappings) {
        set(handle, CURLOPT_RESOLVE, mappings.get());
    }
    // An empty proxy string makes libcurl ignore the proxy environment variables.
    if (!configuration.useEnvironmentProxies) {
        set(handle, CURLOPT_PROXY, "");
    }
    if (!configuration.extraAuthoritiesPem.empty()) {
        // CURL_BLOB_COPY makes libcurl keep its own copy, so this stack blob may end with the
        // block.
        curl_blob authorities{const_cast<char*>(configuration.extraAuthoritiesPem.data()),
                              configuration.extraAuthoritiesPem.size(), CURL_BLOB_COPY};
        set(handle, CURLOPT_CAINFO_BLOB, &authorities);
    }
    set(handle, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    set(handle, CURLOPT_HEADERDATA, &exchange);
    set(handle, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    set(handle, CURLOPT_WRITEDATA, &exchange);

    // A multi handle of its own lets the loop wait with a timeout and be woken early; it serves
    // only this one transfer.
    const Multi multi(curl().multiInit());
    if (!multi) {
        throw HttpsFailure(HttpsError::unknown);
    }
    // Declared after exchange, easy and multi, so it is destroyed before them and removes the
    // handle while both still exist.
    const Attachment attachment(multi.get(), handle);
    // Wakes the wait below at once when the caller cancels.
    const std::stop_callback wake(stop, [target = multi.get()] { curl().multiWakeup(target); });

    // The idle limit is the shorter of the request and session timeouts and restarts at every
    // header or body callback; the deadline bounds the whole exchange. Example: timeouts of 60 s
    // and 30 s with a resource timeout of 300 s end the transfer after 30 s of silence or 300 s in
    // all.
    const Clock::duration idleLimit = clockDuration(std::min(request.timeout, configuration.requestTimeout));
    const Clock::time_point deadline = Clock::now() + clockDuration(configuration.resourceTimeout);
    for (;;) {
        int running = 0;
        if (curl().multiPerform(multi.get(), &running) != CURLM_OK) {
            throw HttpsFailure(HttpsError::unknown);
        }
        if (running == 0) {
            break;
        }
        // Checked after each perform round, so a cancel that woke the poll ends the loop at once.
        throwIfCancelled(stop);
        const Clock::time_point now = Clock::now();
        const Clock::time_point idleDeadline = exchange.lastActivity() + idleLimit;
        if (now >= deadline || now >= idleDeadline) {
            throw HttpsFailure(HttpsError::timedOut);
        }
        // Poll wakes at the nearer deadline or after one second at most. Rounding milliseconds up
        // and taking at least 1 keeps a short wait from becoming 0: 2.3 ms gives 3.
        const auto untilNext = std::min({deadline, idleDeadline, now + std::chrono::seconds(1)}) - now;
        const auto wait = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(untilNext).count());
        if (curl().multiPoll(multi.get(), nullptr, 0, int(wait), nullptr) != CURLM_OK) {
            throw HttpsFailure(HttpsError::unknown);
        }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    // Drains every queued message; only this handle's DONE message sets result.
    while (CURLMsg* message = curl().multiInfoRead(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            result = message->data.result;
        }
    }
    // The receiver's exception comes first, ahead of the write error that its stop caused in
    // libcurl.
    if (exchange.failure()) {
        std::rethrow_exception(exchange.failure());
    }
    // A skip also ends in a write error, but it counts as success.
    if (exchange.skipped()) {
        return;
    }
    if (result != CURLE_OK) {
        // A stop requested by now is reported as cancellation instead of libcurl's error.
        throwIfCancelled(stop);
        throw HttpsFailure(errorOf(result));
    }
    // Ending without a blank header line or any body means the receiver never saw a head, which is
    // reported as a bad response.
    if (!exchange.headDelivered()) {
        throw HttpsFailure(HttpsError::badServerResponse);
    }
}

}  // namespace talvo
