// XMP packets read with Exempi.
#include "media/metadata_readers.h"

#include "core/logging/logging.h"
#include "media/metadata.h"
#include "core/text.h"

#include <exempi/xmp.h>
#include <nlohmann/json.hpp>

#include <mutex>

using json = nlohmann::json;

namespace tsg::utils {

namespace {


// Set by the iterator on the node of a schema (kXMP_SchemaNode).
constexpr uint32_t kSchemaNode = 0x80000000UL;

// Owners of Exempi handles.
struct XmpString {
  // The handle lives as long as this object and is released on leaving the scope. The iterator
  // writes into it through p and reuses it on every step.
  XmpStringPtr p = xmp_string_new();
  ~XmpString() { xmp_string_free(p); }
  // Packets may hold bytes that are not UTF-8; the metadata goes into JSON.
  std::string text() const {
    // The null check matters because building a string from a null pointer is undefined.
    const char* c = xmp_string_cstr(p);
    return c ? to_valid_utf8(c) : "";
  }
};

bool init_exempi() {
  static std::once_flag once;
  static bool ok = false;
  // The outcome is remembered, so a failed start is not retried and every later call returns false
  // at once.
  std::call_once(once, [] { ok = xmp_init(); });
  return ok;
}

}  // namespace

json extract_xmp_metadata(const std::string& file, std::optional<std::int64_t> file_size) {
  auto size = embedded_metadata_size(file, file_size);
  if (!size || *size == 0) return nullptr;
  if (!init_exempi()) {
    metadata_log().error("Failed to read XMP metadata of {}: the XMP library did not start", file);
    return nullptr;
  }
  // Combining two enumerators yields an integer in C++, hence the cast back. ONLYXMP limits the
  // work to the packet, since no other file data is needed.
  XmpFilePtr xf = xmp_files_open_new(file.c_str(), static_cast<XmpOpenFileOptions>(XMP_OPEN_READ | XMP_OPEN_ONLYXMP));
  if (!xf) {
    metadata_log().debug("No XMP data in {} (error {})", file, xmp_get_error());
    return nullptr;
  }
  // The packet is a separate object owned by this function, so the file can be closed and freed
  // before the packet is walked. Doing so ahead of the null check releases the file on both paths.
  XmpPtr xmp = xmp_files_get_new_xmp(xf);
  xmp_files_close(xf, XMP_CLOSE_NOOPTION);
  xmp_files_free(xf);
  if (!xmp) return nullptr;

  // Namespace URI -> [[property path, value], ...] in the packet's order.
  json namespaces = json::object();
  // The two null arguments leave schema and property open, so the walk covers the whole packet.
  XmpIteratorPtr it = xmp_iterator_new(xmp, nullptr, nullptr, XMP_ITER_PROPERTIES);
  if (it) {
    XmpString schema, path, value;
    uint32_t options = 0;
    while (xmp_iterator_next(it, schema.p, path.p, value.p, &options)) {
      if (options & kSchemaNode) {
        // The check keeps entries already gathered under the same URI from being replaced by an
        // empty list. A schema without properties still appears, with an empty list.
        if (!namespaces.contains(schema.text())) namespaces[schema.text()] = json::array();
        continue;
      }
      namespaces[schema.text()].push_back(json::array({path.text(), value.text()}));
    }
    // The iterator refers to the packet and is therefore released before it.
    xmp_iterator_free(it);
  }
  xmp_free(xmp);
  if (namespaces.empty()) return nullptr;
  return namespaces;
}

json extract_xmp_metadata_components(const std::string& file, std::optional<std::int64_t> file_size) {
  json components = json::array();
  json namespaces = extract_xmp_metadata(file, file_size);
  // No metadata gives an empty array and not null, unlike the EXIF and IPTC component functions,
  // so callers can always loop over the result.
  if (!namespaces.is_object()) return components;
  for (const auto& [uri, entries] : namespaces.items()) {
    json metadata = json::object();
    // Each entry is a pair of path and value. Turning the pairs into an object means that a path
    // occurring twice keeps its last value.
    for (const auto& entry : entries) metadata[entry[0].get<std::string>()] = entry[1];
    components.push_back(make_component(uri, "XMP", metadata));
  }
  return components;
}

namespace {
// The child-process reader of extract_metadata (extract_data_with_timeout),
// with the arguments {"file_size": n}.
std::optional<std::int64_t> xmp_size_argument(const json& args) {
  // Anything but an integer is ignored, and the reader then looks up the size itself.
  if (args.is_object() && args.contains("file_size") && args["file_size"].is_number_integer())
    return args["file_size"].get<std::int64_t>();
  return std::nullopt;
}
const bool g_xmp_registered = register_data_extractor("extract_xmp_metadata_components", [](const std::string& source, const json& args) {
  return extract_xmp_metadata_components(source, xmp_size_argument(args));
});
}  // namespace

}  // namespace tsg::utils
