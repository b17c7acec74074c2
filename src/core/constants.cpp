/*
 * Builds the shared JSON metadata value of a file without media, as one definition for the whole
 * program.
 */
#include "core/constants.h"

#include <nlohmann/json.hpp>

namespace tsg::constants {

const nlohmann::json NO_METADATA = {
    {"components", nlohmann::json::array({{{"name", COMPONENT_TYPE_NON_MEDIA}, {"type", COMPONENT_TYPE_NON_MEDIA}}})},
    {"format_metadata", nlohmann::json::object()},
    {"has_video", false},
    {"has_audio", false},
    {"has_image", false},
};

}  // namespace tsg::constants
