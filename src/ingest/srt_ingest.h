#pragma once
// SRT ingest into the meeting's tracks: the SRT listener's callers checked
// with the stream key and served through the same context (and so the same
// tracks, streams and one publisher at a time) as the RTMP listener's.

#include <memory>
#include <string>

#include "srt/srt_listener.h"

namespace ingest {

class IngestContext;

// The refusal lines of the SRT side, beside the shared kWrongKeyLine and kBusyLine.
inline constexpr const char* kSrtWrongPassphraseLine = "SRT connection refused: wrong passphrase";
inline constexpr const char* kSrtNoPassphraseLine = "SRT connection refused: no passphrase";
inline constexpr const char* kSrtNotPublishingLine = "SRT connection refused: its streamid does not ask to publish";

// Serves `socket` (bound by srtserver::bindSrtListener) on its own thread
// and returns at once.
std::unique_ptr<srtserver::SrtListener> startSrtIngest(srtserver::SrtSocket socket, const std::string& listenAddr,
                                                       std::shared_ptr<IngestContext> context);

}  // namespace ingest
