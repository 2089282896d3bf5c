// Inside platform/ only: the socket address of an endpoint, and handing an
// errno back through an optional pointer, for the socket and file pieces.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/udp.h"

namespace lumo::platform {

inline sockaddr_in ToSockaddr(Endpoint e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.ip);
    a.sin_port = htons(e.port);
    return a;
}

inline void SetError(int* error, int value) {
    if (error) *error = value;
}

}  // namespace lumo::platform
