// The errors of a transcode job.
#pragma once

#include <stdexcept>

namespace tsg::transcoding {

// A transcode job failed; the text is the failure reported to the cloud job.
class TranscoderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The job is to be skipped rather than failed; handled like its base elsewhere.
class SkipTranscodeError : public TranscoderError {
 public:
  using TranscoderError::TranscoderError;
};

}  // namespace tsg::transcoding
