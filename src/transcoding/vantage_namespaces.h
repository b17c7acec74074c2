// The XML namespaces of the Vantage SDK REST answers, bound under these
// prefixes for the queries. The Vantage stand-in of the tests
// (tests/fakes/vantage) reads this table, so both sides always agree: keep
// one entry per line in the form {"prefix", "uri"}.
#pragma once

namespace tsg::transcoding {

struct VantageNamespace {
  const char* prefix;
  const char* uri;
};

// clang-format off
inline constexpr VantageNamespace VANTAGE_NAMESPACES[] = {
    {"a", "http://schemas.datacontract.org/2004/07/Telestream.Vantage.Soa.Vocabulary"},
    {"b", "http://schemas.microsoft.com/2003/10/Serialization/Arrays"},
    {"i", "http://www.w3.org/2001/XMLSchema-instance"},
    {"main", "http://schemas.datacontract.org/2004/07/Telestream.Vantage.Sdk"},
    {"ser", "http://schemas.microsoft.com/2003/10/Serialization/"},
};
// clang-format on

}  // namespace tsg::transcoding
