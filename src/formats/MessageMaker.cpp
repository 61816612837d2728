#include "formats/MessageMaker.h"

// The parser itself (MessageMaker) arrives with the data-formats subsystem, which replaces this body with
// one that returns its parser bound to target. Until then no message can be parsed: refusing is the only
// answer that cannot be mistaken for an empty message.
std::unique_ptr<LineReceiver> MakeMessageMaker(MessageReceiver&) {
  throw MessageMakerUnavailable();
}
