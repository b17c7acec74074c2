// EBU STL files written to the published layout for tests: a 1024-byte GSI
// block with the given DFC, CCT, TNB, TCS and TCP, then 128-byte TTI blocks.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tsg::stl_testing {

struct Gsi {
  std::string dfc = "STL25.01";
  std::string cct = "00";
  std::string tnb = "00001";
  std::string tcs = "1";
  std::string tcp = "10000000";
};

// Overwrites value.size() characters starting at `at`, so a value exactly as wide as its field
// keeps the block at 1024 bytes and the neighbouring fields intact. A longer value runs into the
// next field.
inline void put(std::string& block, size_t at, const std::string& value) { block.replace(at, value.size(), value); }

inline std::string gsi_block(const Gsi& g) {
  std::string b(1024, ' ');
  put(b, 0, "850");
  put(b, 3, g.dfc);
  put(b, 11, "0");
  put(b, 12, g.cct);
  put(b, 14, "0A");
  put(b, 16, "Programme title");
  put(b, 224, "261217");
  put(b, 230, "261217");
  put(b, 236, "01");
  put(b, 238, g.tnb);
  put(b, 243, "00001");
  put(b, 248, "001");
  put(b, 251, "40");
  put(b, 253, "23");
  put(b, 255, g.tcs);
  put(b, 256, g.tcp);
  put(b, 264, "10000000");
  put(b, 272, "1");
  put(b, 273, "1");
  put(b, 274, "GBR");
  return b;
}

struct Tti {
  std::array<int, 4> tci{10, 0, 0, 0};
  std::array<int, 4> tco{10, 0, 1, 0};
  std::string text;
  int ebn = 255;
  int cf = 0;
  int sn = 0;
};

inline std::string tti_block(const Tti& t) {
  std::string b(128, '\0');
  b[0] = 1;
  // The subtitle number goes low byte first: sn 300 is written as 0x2C, 0x01.
  b[1] = static_cast<char>(t.sn & 0xFF);
  b[2] = static_cast<char>(t.sn >> 8);
  b[3] = static_cast<char>(t.ebn);
  b[4] = 0;
  for (int i = 0; i < 4; ++i) b[5 + i] = static_cast<char>(t.tci[i]);
  for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<char>(t.tco[i]);
  b[13] = 20;
  b[14] = 2;
  b[15] = static_cast<char>(t.cf);
  // Text beyond 112 bytes is cut and shorter text is filled up with 0x8F, so bytes 16 to 127 are
  // replaced exactly. Text of 112 bytes or more leaves no filler at the end.
  std::string tf = t.text.substr(0, 112);
  tf.resize(112, '\x8F');
  b.replace(16, 112, tf);
  return b;
}

// TNB is taken from g and not counted from blocks, so a caller can write a file whose count
// differs from its blocks.
inline std::string stl_file(const Gsi& g, const std::vector<Tti>& blocks) {
  std::string out = gsi_block(g);
  for (const auto& b : blocks) out += tti_block(b);
  return out;
}


}  // namespace tsg::stl_testing
