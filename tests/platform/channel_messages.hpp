#pragma once

// Whole messages over a channel, for the tests and the bench of the process
// seam: a 4-byte little-endian length, then that many bytes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/process.hpp"

namespace channel_messages {

using orvelapi::runtime::platform::Channel;
using orvelapi::runtime::platform::SteadyTime;

// One write for the whole message, so that it arrives as one piece when it
// fits the channel's buffer.
inline Channel::Result send(Channel& channel, std::span<const std::uint8_t> payload, SteadyTime deadline) {
  std::vector<std::uint8_t> frame(4 + payload.size());
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (std::size_t i = 0; i < 4; ++i) {
    frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return channel.write_all(frame, deadline);
}

inline Channel::Result receive_exactly(Channel& channel, std::span<std::uint8_t> room, SteadyTime deadline) {
  while (!room.empty()) {
    std::size_t got = 0;
    const Channel::Result result = channel.read_some(room, got, deadline);
    if (result != Channel::Result::done) {
      return result;
    }
    room = room.subspan(got);
  }
  return Channel::Result::done;
}

inline Channel::Result receive(Channel& channel, std::vector<std::uint8_t>& payload, SteadyTime deadline) {
  std::array<std::uint8_t, 4> header{};
  const Channel::Result result = receive_exactly(channel, header, deadline);
  if (result != Channel::Result::done) {
    return result;
  }
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    size |= static_cast<std::uint32_t>(header[i]) << (8 * i);
  }
  payload.resize(size);
  return receive_exactly(channel, payload, deadline);
}

}  // namespace channel_messages
