// Random-suffixed names and character-safe cuts of texts.
#include "core/text.h"

#include <uuid/uuid.h>

namespace tsg::utils {

// Puts the id before the last extension of the file name: "d/a.tar.gz" becomes "d/a.tar_<id>.gz".
// Leading dots start no extension, so ".env" gets the id at its end, as does "a.b/c", whose dot
// lies in the folder.
std::string pad_name_with_random_id(const std::string& name) {
  std::size_t slash = name.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t first = start;
  while (first < name.size() && name[first] == '.') ++first;
  std::size_t dot = name.rfind('.');
  std::string root = name, ext;
  if (dot != std::string::npos && dot >= first) {
    root = name.substr(0, dot);
    ext = name.substr(dot);
  }
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return root + "_" + text + ext;
}

std::string cut_to_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts before the first byte of the surplus character, so none is split.
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace tsg::utils
