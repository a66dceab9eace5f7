/*
 * Turns the three frame enumerations into the constant texts of the header, one switch per type;
 * the fmt formatters there print through these overloads.
 */
#include "wendrel/message/frame.h"

namespace wendrel::message {

std::string_view String(FrameKind kind) {
  switch (kind) {
    case FrameKind::kCall: return kFrameKindCall;
    case FrameKind::kReply: return kFrameKindReply;
    case FrameKind::kError: return kFrameKindError;
    case FrameKind::kEnd: return kFrameKindEnd;
    case FrameKind::kCancel: return kFrameKindCancel;
    case FrameKind::kSystem: return kFrameKindSystem;
  }
  // Reached for a value without an enumerator, such as FrameKind{0} or FrameKind{7}. With no
  // default label above, a compiler that checks enum switches can point out an enumerator that
  // lacks a case.
  return {};
}

std::string_view String(PayloadMode mode) {
  switch (mode) {
    case PayloadMode::kValue: return kPayloadModeValue;
    case PayloadMode::kRaw: return kPayloadModeRaw;
  }
  return {};
}

std::string_view String(Encoding encoding) {
  switch (encoding) {
    case Encoding::kNone: return kEncodingNone;
    case Encoding::kJSON: return kEncodingJSON;
    case Encoding::kBinary: return kEncodingBinary;
  }
  return {};
}

}  // namespace wendrel::message
