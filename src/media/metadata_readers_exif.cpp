// EXIF and IPTC-IIM data of images, read with Exiv2.
#include "media/metadata_readers.h"

#include "core/logging/logging.h"
#include "media/metadata.h"
#include "core/text.h"

#include <exiv2/error.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/image.hpp>
#include <exiv2/iptc.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <map>
#include <mutex>

using json = nlohmann::json;

namespace tsg::utils {

// Reads the EXIF tags or IPTC datasets embedded in an image and flattens them into a JSON object
// of names and text values. Each of the two readers first asks for the file's size, which is taken
// from the caller when given and from the file system otherwise, and gives up with null on a
// missing or empty file. It then opens the image through one shared helper, which mutes the
// library before its first use, and turns exceptions from reading into a debug line and null. The
// component functions wrap a successful result and pass null on.
std::optional<std::int64_t> embedded_metadata_size(const std::string& file, std::optional<std::int64_t> file_size) {
  if (file_size) return file_size;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    metadata_log().info("File missing {}", file);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_size);
}

namespace {


// The library reports through our own log, not on standard error.
void quiet_library() {
  // The log level is global to the library, so setting it once is enough, and call_once lets
  // several threads arrive here together.
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

// Opens and reads the image's metadata; throws Exiv2::AnyError.
Exiv2::Image::AutoPtr open_image(const std::string& file) {
  quiet_library();
  // Opening only picks the handler for the image format. The tag containers stay empty until
  // readMetadata has run, so both steps belong together before anyone asks for exifData or
  // iptcData.
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
  image->readMetadata();
  return image;
}

// EXIF tags of the main image: IFD0, the EXIF and GPS sub-IFDs and the
// interoperability IFD (not the thumbnail's IFD nor maker notes).
bool is_main_image_group(const std::string& group) {
  return group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop";
}

// 'item' with backslashes and single quotes escaped.
std::string quoted(const std::string& item) {
  // The quotes delimit items in the joined list built by extract_iptc_iim, so a quote inside an
  // item has to be escaped: O'Brien becomes 'O\'Brien'.
  std::string out = "'";
  for (char c : item) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Keys are dataset numbers of the IPTC application record, the one record extract_iptc_iim keeps.
// The map is built on the first call and lives until the program ends, so references to it stay
// valid.
const std::map<int, const char*>& iptc_names() {
  static const std::map<int, const char*> names = {
      {5, "object name"}, {7, "edit status"}, {8, "editorial update"}, {10, "urgency"},
      {12, "subject reference"}, {15, "category"}, {20, "supplemental category"}, {22, "fixture identifier"},
      {25, "keywords"}, {26, "content location code"}, {27, "content location name"}, {30, "release date"},
      {35, "release time"}, {37, "expiration date"}, {38, "expiration time"}, {40, "special instructions"},
      {42, "action advised"}, {45, "reference service"}, {47, "reference date"}, {50, "reference number"},
      {55, "date created"}, {60, "time created"}, {62, "digital creation date"}, {63, "digital creation time"},
      {65, "originating program"}, {70, "program version"}, {75, "object cycle"}, {80, "by-line"},
      {85, "by-line title"}, {90, "city"}, {92, "sub-location"}, {95, "province/state"},
      {100, "country/primary location code"}, {101, "country/primary location name"},
      {103, "original transmission reference"}, {105, "headline"}, {110, "credit"}, {115, "source"},
      {116, "copyright notice"}, {118, "contact"}, {120, "caption/abstract"}, {121, "local caption"},
      {122, "writer/editor"}, {130, "image type"}, {131, "image orientation"}, {135, "language identifier"}};
  return names;
}

}  // namespace

// A number without a name is kept as its decimal text, so 25 gives "keywords" and 200 gives "200",
// and no dataset is lost for want of a name.
std::string iptc_dataset_name(int dataset) {
  auto it = iptc_names().find(dataset);
  return it != iptc_names().end() ? it->second : std::to_string(dataset);
}

json extract_exif_metadata(const std::string& file, std::optional<std::int64_t> file_size) {
  auto size = embedded_metadata_size(file, file_size);
  // An unknown size and a size of zero end the same way, before the library touches the file.
  if (!size || *size == 0) return nullptr;
  json metadata = json::object();
  try {
    auto image = open_image(file);
    for (const auto& datum : image->exifData()) {
      // Groups are merged into one flat object without their names, so when two kept groups share
      // a tag name the later one overwrites the earlier.
      if (!is_main_image_group(datum.groupName())) continue;
      const std::string name = datum.tagName();
      // The library names a tag it does not know by its hexadecimal number. One such tag in a kept
      // group discards the whole result, including tags already collected.
      if (name.rfind("0x", 0) == 0) {
        metadata_log().debug("Failed to read EXIF metadata of {}: unknown tag {}", file, name);
        return nullptr;
      }
      // Tag values are bytes of any encoding; the metadata goes into JSON.
      metadata[name] = to_valid_utf8(datum.toString());
    }
  } catch (const std::exception& e) {
    metadata_log().debug("Failed to read EXIF metadata of {}: {}", file, e.what());
    return nullptr;
  }
  // An image that was read without trouble but carries no tags gives null, so callers see either a
  // filled object or null.
  if (metadata.empty()) return nullptr;
  return metadata;
}

json extract_exif_metadata_component(const std::string& file, std::optional<std::int64_t> file_size) {
  json metadata = extract_exif_metadata(file, file_size);
  if (!metadata.is_object()) return nullptr;
  return make_component("EXIF", "EXIF", metadata);
}

json extract_iptc_iim(const std::string& file, std::optional<std::int64_t> file_size) {
  auto size = embedded_metadata_size(file, file_size);
  if (!size || *size == 0) return nullptr;
  // Dataset number -> its values, in the order first seen.
  std::vector<std::pair<int, std::vector<std::string>>> datasets;
  try {
    auto image = open_image(file);
    for (const auto& datum : image->iptcData()) {
      // Dataset 0 holds the record's version number and not a description of the image, so it is
      // left out with the other records.
      if (datum.record() != Exiv2::IptcDataSets::application2 || datum.tag() == 0) continue;
      int tag = static_cast<int>(datum.tag());
      // A linear search over a vector keeps the datasets in first-seen order, which the decoding
      // loop below depends on. A map would sort them by number.
      auto it = std::find_if(datasets.begin(), datasets.end(), [&](const auto& d) { return d.first == tag; });
      // The insertion may move the vector's storage, so the iterator is replaced by the one insert
      // returns before it is used.
      if (it == datasets.end()) it = datasets.insert(datasets.end(), {tag, {}});
      it->second.push_back(datum.toString());
    }
  } catch (const std::exception& e) {
    metadata_log().debug("Failed to read IPTC/IIM metadata of {}: {}", file, e.what());
    return nullptr;
  }
  json metadata = json::object();
  for (const auto& [tag, values] : datasets) {
    // Values are tested as they were read and not repaired, unlike the EXIF values above. One bad
    // value condemns its whole dataset.
    bool decoded = std::all_of(values.begin(), values.end(),
                               [](const std::string& v) { return invalid_utf8_at(v) == std::string::npos; });
    if (!decoded) {
      metadata_log().debug("Failed to decode IPTC/IIM dataset {} of {}", tag, file);
      // Stops at the first undecodable dataset but keeps those before it. With datasets 5, 25 and
      // 80 in that order and a bad value in 25, only "object name" is returned.
      break;
    }
    // A single value is stored as it is, while repeated values become one string and not a JSON
    // array: keywords a and b give "['a', 'b']".
    if (values.size() == 1) {
      metadata[iptc_dataset_name(tag)] = values[0];
    } else {
      std::string text = "[";
      for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + quoted(values[i]);
      metadata[iptc_dataset_name(tag)] = text + "]";
    }
  }
  if (metadata.empty()) return nullptr;
  return metadata;
}

json extract_iptc_iim_component(const std::string& file, std::optional<std::int64_t> file_size) {
  json metadata = extract_iptc_iim(file, file_size);
  if (!metadata.is_object()) return nullptr;
  return make_component("IPTC", "IPTC", metadata);
}

namespace {
// The child-process reader of extract_metadata (extract_data_with_timeout),
// with the arguments {"file_size": n}.
std::optional<std::int64_t> exif_size_argument(const json& args) {
  // Absent or non-integer sizes become nullopt, which makes the reader look up the size itself.
  if (args.is_object() && args.contains("file_size") && args["file_size"].is_number_integer())
    return args["file_size"].get<std::int64_t>();
  return std::nullopt;
}
const bool g_exif_registered = register_data_extractor("extract_exif_metadata_component", [](const std::string& source, const json& args) {
  return extract_exif_metadata_component(source, exif_size_argument(args));
});
}  // namespace

}  // namespace tsg::utils
