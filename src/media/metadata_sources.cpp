// The default readers of extract_metadata, and the XMP and EXIF readers as
// data extractors that run in a child process.
#include "media/metadata_sources.h"

#include "media/metadata.h"
#include "media/metadata_readers.h"
#include "platform/program_probes.h"

namespace tsg::utils {

namespace {
// Connects the metadata readers to the table of functions and names through which extract_metadata
// reaches them. The XMP and EXIF readers are entered as names, registered here as data extractors
// while static objects are initialised, because a child process has to find them by name. The
// others are entered as callables that forward to the reader functions. One table is built on
// first use and shared by the whole process. The two constants serve both registration and table,
// which keeps the names in step.
inline constexpr const char* XMP_EXTRACTOR = "extract_xmp_metadata_components";
inline constexpr const char* EXIF_EXTRACTOR = "extract_exif_metadata_component";

std::optional<uint64_t> size_argument(const nlohmann::json& args) {
  auto it = args.find("file_size");
  // Searching a value that is not an object also yields end(), so odd arguments simply mean an
  // unknown size.
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<uint64_t>();
}

// The lambda is called on the spot, and its result exists only to give the constant a value, so
// that registration happens without an explicit call.
const bool g_extractors_registered = [] {
  register_data_extractor(XMP_EXTRACTOR, [](const std::string& source, const nlohmann::json& args) {
    return extract_xmp_metadata_components(source, size_argument(args));
  });
  register_data_extractor(EXIF_EXTRACTOR, [](const std::string& source, const nlohmann::json& args) {
    return extract_exif_metadata_component(source, size_argument(args));
  });
  return true;
}();
}  // namespace

MetadataSources default_metadata_sources() {
  MetadataSources sources;
  sources.red = [](const std::string& path, const nlohmann::json& format_metadata,
                   const std::optional<std::string>& redline_binary) {
    // The reader takes a pointer because format metadata is optional there. Through this entry it
    // is always present, though not necessarily an object.
    return extract_red_metadata(path, &format_metadata, redline_binary);
  };
  sources.editready = [](const std::string& path, const std::string& editready_binary) {
    return extract_editready_metadata(path, editready_binary);
  };
  sources.xmp_extractor = XMP_EXTRACTOR;
  sources.exif_extractor = EXIF_EXTRACTOR;
  sources.iptc = [](const std::string& path, std::optional<uint64_t> file_size) {
    return extract_iptc_iim_component(path, file_size);
  };
  sources.audio = [](const std::string& path) { return extract_audio_metadata(path); };
  // The two can_run entries are calls and not stored results, so the question is asked each time.
  sources.can_run_exiftool = [] { return can_run_exiftool(); };
  sources.ffprobe = [](const std::string& path, uint64_t file_size) { return extract_via_ffprobe(path, file_size); };
  sources.can_run_ffmpeg = [] { return can_run_ffmpeg(); };
  return sources;
}

// Returns the shared table by reference, so an entry replaced by one caller is seen by all later
// ones. The language guards only the first construction against concurrent calls, not later
// changes.
MetadataSources& metadata_sources() {
  static MetadataSources sources = default_metadata_sources();
  return sources;
}

}  // namespace tsg::utils
