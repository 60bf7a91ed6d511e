#pragma once

// CUserAndHardwareService: the token service client. One object knows the endpoint,
// owns the HTTP transfer (libcurl), the request buffer and the XML reader, and runs
// the one operation ReviseEkey as an HTTP/1.0 SOAP POST.
//
// Threads: a client is used by one thread at a time. The only exception is Cancel(),
// which any thread may call while the client exists.
//
// Connections: the client keeps its connection open across calls when the server
// allows it, so several calls on one client use one TCP connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/revise_ekey_messages.h"
#include "service/sax_reader.h"

// Built in at configure time (QUILLON_SERVICE_ENDPOINT, QUILLON_SERVICE_NAMESPACE).
std::string_view BuiltInEndpointUrl();
std::string_view ServiceNamespaceUri();

enum UrlScheme : std::int32_t {
    URL_SCHEME_UNKNOWN = -1,
    URL_SCHEME_FTP = 0,
    URL_SCHEME_GOPHER = 1,
    URL_SCHEME_HTTP = 2,
    URL_SCHEME_HTTPS = 3,
    URL_SCHEME_FILE = 4,
    URL_SCHEME_NEWS = 5,
    URL_SCHEME_MAILTO = 6,
    URL_SCHEME_SOCKS = 7,
};

// Field limits of a split URL, in bytes.
inline constexpr std::size_t kMaxEscapedUrl = 2083;
inline constexpr std::size_t kMaxSplitUrl = 2088;
inline constexpr std::size_t kMaxSchemeName = 32;
inline constexpr std::size_t kMaxHostName = 256;
inline constexpr std::size_t kMaxUserName = 128;
inline constexpr std::size_t kMaxPassword = 128;
inline constexpr std::size_t kMaxUrlPath = 2048;
inline constexpr std::size_t kMaxExtraInfo = 2048;
inline constexpr std::size_t kMaxPortText = 128;

// A reply body beyond this fails the call; a real one is well under a kilobyte.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
// Likewise all header lines of a reply, interim 1xx replies included; a real header
// block is a few hundred bytes. Below libcurl's own limit, so this one speaks first.
inline constexpr std::size_t kMaxReplyHeaderBytes = 1 << 16;

struct EndpointUrl {
    std::string schemeName = "http";
    std::string hostName;
    std::string userName;
    std::string password;
    std::string urlPath;    // begins with "/" when present
    std::string extraInfo;  // from the first "?" or "#" on
    std::uint16_t port = 80;
    std::int32_t scheme = URL_SCHEME_HTTP;
};

// Percent-escapes (lower-case hex) every byte before the first "?" or "#" that is not
// unreserved, "/", ":", or "%", or a bracket of the host part ("http://[::1]:80/");
// the rest is copied. Returns false when the result is longer than kMaxEscapedUrl.
bool EscapeUrl(std::string_view url, std::string& escaped);

// Splits scheme://user:password@host:port/path?extra. Returns false (all fields
// cleared, port 0, scheme -1) when the URL is malformed or a part is too long.
bool SplitEndpointUrl(std::string_view url, EndpointUrl& endpoint);

class CUserAndHardwareService {
public:
    // Time-outs that stand in for the platform defaults the service never overrides.
    static constexpr std::chrono::milliseconds kConnectTimeout{60'000};
    static constexpr std::chrono::milliseconds kStallTimeout{30'000};
    // Bounds a whole call, connect included: a reply that trickles, or sends interim
    // replies or header lines without end, never trips the stall time-out, and the
    // verification holds the IR dispatcher (highlight, token input) while it waits.
    // It equals the connect time-out the client already grants, so a slow but working
    // network fares as before.
    static constexpr std::chrono::milliseconds kCallDeadline{60'000};

    struct Timeouts {
        std::chrono::milliseconds connect = kConnectTimeout;
        std::chrono::milliseconds stall = kStallTimeout;  // no reply byte for this long
        std::chrono::milliseconds deadline = kCallDeadline;
    };

    CUserAndHardwareService();  // the built-in endpoint
    explicit CUserAndHardwareService(std::string_view endpointUrl);
    // Shorter time limits, for tests and tools.
    CUserAndHardwareService(std::string_view endpointUrl, const Timeouts& timeouts);
    ~CUserAndHardwareService();
    CUserAndHardwareService(const CUserAndHardwareService&) = delete;
    CUserAndHardwareService& operator=(const CUserAndHardwareService&) = delete;

    // One call. The strings are NUL-terminated UTF-16 and may be null (sent as nil).
    // Returns S_OK with *result written, E_POINTER without a result location,
    // E_OUTOFMEMORY, E_INVALIDARG (a string holds a character XML 1.0 does not allow;
    // nothing is sent), E_FAIL (connection, send, time-out, deadline, cancel, status 500,
    // a reply that breaks the rules or limits) or the XML reader's code for a reply that
    // is not XML. *result is written only on S_OK.
    std::int32_t ReviseEkey(const char16_t* ekeysn, const char16_t* ekeydp1,
                            const char16_t* ekeydp2, std::int32_t* result);

    // Ends a call in progress on another thread within milliseconds; it returns E_FAIL.
    // Cancelling is final: every later call on this client fails at once with E_FAIL,
    // so a Cancel() that lands just before a call starts is not lost. A client is
    // built for one call anyway. Must not race with the destructor.
    void Cancel();

    // Routes requests through an HTTP proxy; no host or an empty one: the system
    // settings (libcurl's proxy environment variables). Takes effect before the
    // first call. Returns S_OK or E_OUTOFMEMORY.
    std::int32_t SetExplicitProxy(const char* host, std::uint16_t port);

    // The time limits of each call: it ends within `deadline` from its start.
    const Timeouts& Limits() const;
    std::chrono::milliseconds CallDeadline() const { return Limits().deadline; }

    const EndpointUrl& Endpoint() const { return m_endpoint; }
    const std::string& TargetPath() const { return m_targetPath; }
    const std::string& Proxy() const { return m_proxy; }
    // The fault of the last status-500 reply, as far as it could be read.
    const SoapFaultRecord& Fault() const { return m_fault; }
    // What made the last call fail, for diagnosis ("" after success).
    const std::string& LastError() const { return m_lastError; }

private:
    struct Transfer;
    class ResponseStream;

    std::int32_t Call(const char16_t* ekeysn, const char16_t* ekeydp1, const char16_t* ekeydp2,
                      std::int32_t& result);
    std::int32_t OpenConnection();
    std::int32_t PostRequest();
    void ResetForCall();
    std::int32_t Fail(std::int32_t code, std::string what);

    EndpointUrl m_endpoint;
    std::string m_requestBody;
    std::string m_proxy;
    std::string m_targetPath;
    SoapFaultRecord m_fault;
    SaxReader m_xmlReader;
    std::string m_lastError;
    std::unique_ptr<Transfer> m_transfer;
};
