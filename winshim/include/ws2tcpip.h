// Stand-in for <ws2tcpip.h>.
#pragma once

#include <netdb.h>

#include <winsock2.h>
