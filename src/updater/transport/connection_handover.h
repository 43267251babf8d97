#pragma once
// How one transfer of the transport meets a ConnectionOpener: curl's socket
// callbacks, and the start of the next request's connection. Internal to the
// updater (transport.cpp uses it).
#include <curl/curl.h>

#include <chrono>

#include "updater/transport/connection_opener.h"

namespace orvanta::detail {

struct SocketHandover {
  ConnectionOpener* opener = nullptr;
  // Whether this transfer may take the opener's connection (not after that
  // connection has just failed it).
  bool take = true;
  // The longest wait for the opener's connection to be ready for the
  // request, TCP set-up and TLS handshake together, from the moment it is
  // taken (TransportOptions::opened_ahead_timeout).
  std::chrono::milliseconds timeout{5000};
  // The opener's connection given to curl, if one was, when it was taken,
  // and whether curl has been told that it is connected (once: a later
  // socket of this transfer may get the same number after curl has closed
  // it).
  curl_socket_t handed = CURL_SOCKET_BAD;
  std::chrono::steady_clock::time_point taken_at;
  bool announced = false;
  bool next_started = false;
  // The handed connection was given up: it was not ready within `timeout`.
  bool gave_up = false;

  // Sets curl's socket callbacks on `easy`; nothing when there is no opener
  // or a proxy may be in use (curl would connect to the proxy).
  CURLcode attach(CURL* easy);
  // Once the transfer's connection is up: opens the next request's
  // connection to the same address, when the opener expects another request
  // and this transfer has not opened one yet. A failure to open it is left
  // for the next request to notice (it then opens its own).
  void open_next(CURL* easy);

  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int socket_options(void* user, curl_socket_t fd, curlsocktype purpose);
};

}  // namespace orvanta::detail
