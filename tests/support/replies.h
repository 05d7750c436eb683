// The replies that the proxy writes itself, byte for byte as a client sees
// them (the 404 and the 503 without an error page).
#pragma once

#include <string>

inline const std::string BLOCK_REPLY =
    "HTTP/1.1 302 Moved Temporarily\r\n"
    "Server: Quendril/3.7.3\r\n"
    "Content-Type: text/html\r\n"
    "Location: http://" QUENDRIL_BLOCK_HOST "/firewall.htm\r\n"
    "Connection: close\r\n\r\n";
inline const std::string NOT_FOUND_HEAD =
    "HTTP/1.1 404 Not Found\r\n"
    "Server: Quendril/3.7.3\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n\r\n";
inline const std::string UNAVAILABLE_HEAD =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Server: Quendril/3.7.3\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n\r\n";
