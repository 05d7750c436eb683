#include "config/conf.h"

#include <arpa/inet.h>

#include <cstring>

QuendrilConfig Config;

// Bounds on one pcre_exec call, so that a crafted text of 4 KiB costs the
// main thread about 10 ms at worst instead of seconds. No study data: only
// the two limits are set.
constexpr unsigned long PATTERN_MATCH_LIMIT = 100000;
constexpr unsigned long PATTERN_RECURSION_LIMIT = 2000;

static const pcre_extra pattern_limits = [] {
    pcre_extra extra{};
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = PATTERN_MATCH_LIMIT;
    extra.match_limit_recursion = PATTERN_RECURSION_LIMIT;
    return extra;
}();

static pcre *pattern_compile(const char *text, const char **error)
{
    int offset;
    return pcre_compile(text, PCRE_CASELESS | PCRE_DOTALL, error, &offset, nullptr);
}

pcre *Getpcompile(const char *pattern)
{
    const char *error;
    return pattern_compile(pattern, &error);
}

int config_pattern_match(const pcre *pattern, const char *text, int len)
{
    if (pattern == nullptr)
        return 0;
    int rc = pcre_exec(pattern, &pattern_limits, text, len, 0, 0, nullptr, 0);
    // A limit hit or any other failure must not let the text pass the filter.
    return rc == PCRE_ERROR_NOMATCH ? 0 : 1;
}

// Longest address text handed to the converters: room for the longest IPv6
// form in brackets, and for the longer numbers-and-dots forms of IPv4.
constexpr int IP_TEXT_MAX = 63;

static int parse_ipv6(const char *text, int len, SocketAddress *addr, int port)
{
    char copy[IP_TEXT_MAX + 1];
    if (len > 0 && text[0] == '[') {
        text++;
        len--;
        // A hand-written "[addr]" token: the bracket closes what was skipped.
        if (len > 0 && text[len - 1] == ']')
            len--;
    }
    memcpy(copy, text, static_cast<size_t>(len));
    copy[len] = '\0';
    in6_addr ip;
    if (inet_pton(AF_INET6, copy, &ip) != 1)
        return -1;
    memcpy(addr->ipv6, &ip, sizeof(addr->ipv6));
    addr->family = AF_INET6;
    addr->port = htons(static_cast<uint16_t>(port));
    return 0;
}

int parse_ip(const char *text, int len, SocketAddress *addr, int port)
{
    // The converters read up to a NUL, so a NUL among the given characters
    // would make them parse fewer than were given.
    if (len < 0 || len > IP_TEXT_MAX || memchr(text, '\0', static_cast<size_t>(len)) != nullptr)
        return -1;
    if (memchr(text, ':', static_cast<size_t>(len)) != nullptr)
        return parse_ipv6(text, len, addr, port);
    char copy[IP_TEXT_MAX + 1];
    memcpy(copy, text, static_cast<size_t>(len));
    copy[len] = '\0';
    in_addr_t ip = inet_addr(copy);
    if (ip == INADDR_NONE)
        return -1;
    addr->family = AF_INET;
    addr->port = htons(static_cast<uint16_t>(port));
    addr->ipv4 = ip;
    return 0;
}
