// The floor of the latency benchmark: a bare HTTP round trip and a bare WebSocket frame between
// two threads of this process over 127.0.0.1, with no program, page or fake server in the way.
// Failures throw std::runtime_error (or the network library's std::system_error).
#pragma once

#include <vector>

namespace larkspan_bench {

// Microseconds of each of `count` HTTP/1.1 round trips on one kept-alive connection: a small
// GET and its small answer.
std::vector<double> loopback_http_round_trips_us(int count);

// Microseconds from the server's write of each of `count` small text frames to the client's
// read of it. Frames go one at a time: the client asks for each, so none waits behind another.
std::vector<double> loopback_websocket_frames_us(int count);

}  // namespace larkspan_bench
