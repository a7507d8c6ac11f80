// internal/docker/engine/daemon_message.hpp
//
// The text of an engine's error answer. The engine sends {"message": "..."}; DaemonMessage gives
// that member's text, and for a body of any other form the body itself without its trailing
// white space ("engine answered status N without a message" when nothing is left). The body the
// engine usually sends (that one member, its text in ASCII) is read by a small reader of its own,
// since every missing container of a redelivered message costs one; every other body goes
// through the JSON library, which decides what is JSON.
#pragma once

#include <string>

namespace kestovan::docker {

std::string DaemonMessage(int status, const std::string& body);

}  // namespace kestovan::docker
