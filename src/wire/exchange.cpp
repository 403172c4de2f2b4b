/*
 * Moves whole messages over a platform Channel under a deadline. send encodes a message or call
 * request into a frame buffer and writes all of it. receive and receive_frame alternate between
 * asking a FrameDecoder for a complete frame and reading more bytes into the decoder's free space.
 * Each channel result becomes an Exchange with an Outcome and a log text naming the step. The
 * decoder carries the stream between calls, so every receive on one channel uses the same decoder.
 */
#include "wire/exchange.hpp"

namespace orvelapi::wire {
namespace {

using runtime::platform::Channel;

// done gives an empty Exchange, whose outcome defaults to done. failed, and any value outside the
// four cases, falls through to the closing return.
Exchange from(Channel::Result result, const char* doing) {
  switch (result) {
    case Channel::Result::done:
      return {};
    case Channel::Result::ended:
      return {Outcome::ended, std::nullopt, std::nullopt, std::string("the channel ended while ") + doing};
    case Channel::Result::timed_out:
      return {Outcome::timed_out, std::nullopt, std::nullopt, std::string("the deadline passed while ") + doing};
    case Channel::Result::failed:
      break;
  }
  return {Outcome::failed, std::nullopt, std::nullopt, std::string("the channel failed while ") + doing};
}

template <typename Payload>
Exchange send_whole(Channel& channel, const Payload& payload, Bytes& frame, runtime::platform::SteadyTime deadline) {
  // An encoding error is reported as failed before any byte is written, so the peer sees nothing
  // of that message.
  if (const std::optional<Error> error = encode_into(payload, frame)) {
    return {Outcome::failed, std::nullopt, std::nullopt, "cannot send the message: " + describe(*error)};
  }
  return from(channel.write_all(frame, deadline), "sending");
}

// Reads into the decoder until `take` finds what it waits for in it.
template <typename Take>
Exchange receive_until(Channel& channel, FrameDecoder& decoder, runtime::platform::SteadyTime deadline, Take take) {
  for (;;) {
    // take runs before any read, so a message already held from an earlier read returns without
    // touching the channel.
    if (std::optional<Exchange> taken = take()) {
      return std::move(*taken);
    }
    std::size_t got = 0;
    const Channel::Result result = channel.read_some(decoder.room(), got, deadline);
    // At end of stream, bytes of an unfinished frame make the outcome malformed. An empty or whole
    // remainder falls through and reports ended.
    if (result == Channel::Result::ended) {
      if (const std::optional<Error> cut = decoder.finish()) {
        return {Outcome::malformed, std::nullopt, std::nullopt,
                "the channel ended inside a message: " + describe(*cut)};
      }
    }
    if (result != Channel::Result::done) {
      return from(result, "receiving");
    }
    // Commits the bytes just read into room(), and the loop then tries take again.
    decoder.taken(got);
  }
}

}  // namespace

Exchange send(Channel& channel, const Message& message, runtime::platform::SteadyTime deadline) {
  Bytes frame;
  return send_whole(channel, message, frame, deadline);
}

Exchange send(Channel& channel, const Message& message, Bytes& frame, runtime::platform::SteadyTime deadline) {
  return send_whole(channel, message, frame, deadline);
}

Exchange send(Channel& channel, const CallRequestView& call, Bytes& frame, runtime::platform::SteadyTime deadline) {
  return send_whole(channel, call, frame, deadline);
}

Exchange receive(Channel& channel, FrameDecoder& decoder, runtime::platform::SteadyTime deadline) {
  return receive_until(channel, decoder, deadline, [&decoder]() -> std::optional<Exchange> {
    std::optional<DecodeResult> next = decoder.next();
    if (!next) return std::nullopt;
    if (const Error* error = std::get_if<Error>(&*next)) {
      return Exchange{Outcome::malformed, std::nullopt, std::nullopt, describe(*error)};
    }
    // The decoded message is moved out of the result, and frame stays empty. receive_frame does
    // the reverse.
    return Exchange{Outcome::done, std::move(std::get<Message>(*next)), std::nullopt, {}};
  });
}

Exchange receive_frame(Channel& channel, FrameDecoder& decoder, runtime::platform::SteadyTime deadline) {
  return receive_until(channel, decoder, deadline, [&decoder]() -> std::optional<Exchange> {
    std::optional<FrameResult> next = decoder.next_frame();
    if (!next) return std::nullopt;
    if (const Error* error = std::get_if<Error>(&*next)) {
      return Exchange{Outcome::malformed, std::nullopt, std::nullopt, describe(*error)};
    }
    return Exchange{Outcome::done, std::nullopt, std::get<Frame>(*next), {}};
  });
}

}  // namespace orvelapi::wire
