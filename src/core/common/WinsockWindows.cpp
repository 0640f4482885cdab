#include "common/Winsock.h"

#include <winsock2.h>

int StartWinsock()
{
    static const int error = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}
