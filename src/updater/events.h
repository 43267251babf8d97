#pragma once
// What an update run tells the UI thread. Plain values in a variant; the run's
// last event is always exactly one Done.
#include <cstdint>
#include <string>
#include <variant>

#include "updater/channel.h"
#include "updater/result.h"

namespace orvanta {

namespace event {
struct Status {
  std::string text;  // replaces the status line
};
struct Progress {
  float fraction;  // of the run's download volume, may exceed 1.0
  // The same as byte counts, for front ends that show sizes and speed.
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
struct Log {
  std::string line;
};
struct Done {
  // The version text now installed, or the error text of the failed step.
  expected<std::string, std::string> outcome;
  // The release check was answered with status 404 (the pointer document,
  // the manifest or a signature of theirs): the game is not released yet.
  // Only ever set with a failed outcome.
  bool not_released = false;
};
}  // namespace event

using UpdateEvent = std::variant<event::Status, event::Progress, event::Log, event::Done>;
using EventSender = Sender<UpdateEvent>;
using EventReceiver = Receiver<UpdateEvent>;

}  // namespace orvanta
