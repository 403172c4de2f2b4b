#pragma once

#include <optional>
#include <string>

#include "platform/process.hpp"
#include "wire/frame.hpp"

// Whole messages over a channel, with a deadline: what a caller and its
// vendor host both do.
namespace orvelapi::wire {

enum class Outcome {
  done,       // the message went, or came whole
  ended,      // the other side closed its end
  timed_out,  // the deadline passed first
  failed,     // the channel failed, or the message could not be encoded
  malformed,  // what came is no frame of ours: the channel is out of step for good
};

struct Exchange {
  Outcome outcome = Outcome::done;
  std::optional<Message> message;  // what came, when it came whole
  std::optional<Frame> frame;      // from receive_frame: what came, its payload not yet read
  std::string error;               // what went wrong, for the log
};

Exchange send(runtime::platform::Channel& channel, const Message& message, runtime::platform::SteadyTime deadline);
// The same, encoded into `frame`, whose memory a sender keeps from one
// message to the next.
Exchange send(runtime::platform::Channel& channel, const Message& message, Bytes& frame,
              runtime::platform::SteadyTime deadline);
Exchange send(runtime::platform::Channel& channel, const CallRequestView& call, Bytes& frame,
              runtime::platform::SteadyTime deadline);

// The next message of the stream that `decoder` reads; it keeps what
// arrived beyond that message for the next call.
Exchange receive(runtime::platform::Channel& channel, FrameDecoder& decoder, runtime::platform::SteadyTime deadline);
// The next frame, its payload left where it arrived, in the decoder's
// buffer, until the decoder is used again (FrameDecoder::next_frame).
Exchange receive_frame(runtime::platform::Channel& channel, FrameDecoder& decoder,
                       runtime::platform::SteadyTime deadline);

}  // namespace orvelapi::wire
