#include "wire/exchange.hpp"

#include <vector>

namespace orvelapi::wire {
namespace {

using runtime::platform::Channel;

Exchange from(Channel::Result result, const char* doing) {
  switch (result) {
    case Channel::Result::done:
      return {};
    case Channel::Result::ended:
      return {Outcome::ended, std::nullopt, std::string("the channel ended while ") + doing};
    case Channel::Result::timed_out:
      return {Outcome::timed_out, std::nullopt, std::string("the deadline passed while ") + doing};
    case Channel::Result::failed:
      break;
  }
  return {Outcome::failed, std::nullopt, std::string("the channel failed while ") + doing};
}

}  // namespace

Exchange send(Channel& channel, const Message& message, runtime::platform::SteadyTime deadline) {
  EncodeResult encoded = encode(message);
  if (const Error* error = std::get_if<Error>(&encoded)) {
    return {Outcome::failed, std::nullopt, "cannot send the message: " + describe(*error)};
  }
  return from(channel.write_all(std::get<Bytes>(encoded), deadline), "sending");
}

Exchange receive(Channel& channel, FrameDecoder& decoder, runtime::platform::SteadyTime deadline) {
  // On the heap: a caller's thread may have little stack left.
  std::vector<std::uint8_t> room(16 * 1024);
  for (;;) {
    if (std::optional<DecodeResult> next = decoder.next()) {
      if (const Error* error = std::get_if<Error>(&*next)) {
        return {Outcome::malformed, std::nullopt, describe(*error)};
      }
      return {Outcome::done, std::move(std::get<Message>(*next)), {}};
    }
    std::size_t got = 0;
    const Channel::Result result = channel.read_some(room, got, deadline);
    if (result == Channel::Result::ended) {
      if (const std::optional<Error> cut = decoder.finish()) {
        return {Outcome::malformed, std::nullopt, "the channel ended inside a message: " + describe(*cut)};
      }
    }
    if (result != Channel::Result::done) {
      return from(result, "receiving");
    }
    decoder.feed(std::span(room).first(got));
  }
}

}  // namespace orvelapi::wire
