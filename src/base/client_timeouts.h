// The connection, read and write time-outs of an HTTP client (cpp-httplib's `Client`), given in
// seconds; kept a template so that no header of ours includes the client library.
#pragma once

#include <cmath>
#include <ctime>

namespace orvane {

template <class Client>
void set_client_timeouts(Client& cli, double seconds) {
  if (seconds <= 0) seconds = 0.001;
  const auto sec = static_cast<time_t>(std::floor(seconds));
  const auto usec = static_cast<time_t>((seconds - static_cast<double>(sec)) * 1e6);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
}

}  // namespace orvane
