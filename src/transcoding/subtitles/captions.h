// The caption converter: a SubRip reader, an SCC reader (CEA-608 byte pairs
// of caption channel 1) and one WebVTT writer.
//
// Readers take the file's text as UTF-8 (a leading byte-order mark is
// dropped) and return the cues in file order; cue text is WebVTT cue text
// (lines joined by "\n", "&", "<" and ">" escaped, SubRip's <i>, <b> and <u>
// kept). Malformed input throws CaptionError with the place and the reason.
// Plain functions over values; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tsg::captions {

class CaptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Cue {
  double start = 0;  // seconds
  double end = 0;
  std::string text;
};

// Throws CaptionError when the text is not UTF-8.
std::vector<Cue> read_subrip(std::string_view text);

// A file that starts with the header "Scenarist_SCC V1.0", then lines of a
// time code (HH:MM:SS:FF, or with ";" before the frames for drop-frame time
// codes, at 29.97 frames per second) and words of four hexadecimal digits.
// Pop-on, roll-up and paint-on captions, special and extended characters.
// Each line's words take the time of its time code; a caption still shown
// at the end lasts until the last time code (two seconds when it came with
// that one). Throws CaptionError for
// a missing header, a bad time code, a word that is not four hex digits or
// text that is not UTF-8.
std::vector<Cue> read_scc(std::string_view text);

// "WEBVTT", a blank line, then per cue "<start> --> <end>", its text and a
// blank line; times as format_vtt_time writes them.
std::string write_webvtt(const std::vector<Cue>& cues);

// Whether the bytes are UTF-8 text.
bool is_utf8(std::string_view bytes);

}  // namespace tsg::captions
