#include "core/chunks.h"
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace tsg::utils;

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------

TEST(DataChunks, EdgeCases) {
  using V = std::vector<int>;
  using VV = std::vector<V>;
  EXPECT_EQ(remove_duplicates(V{3, 1, 3, 2, 1}), (V{3, 1, 2}));
  EXPECT_EQ(remove_duplicates(V{}), V{});

  EXPECT_EQ(split_list_to_chunks(V{1, 2, 3, 4, 5}, 2), (VV{{1, 2}, {3, 4}, {5}}));
  EXPECT_EQ(split_list_to_chunks(V{1, 2}, 5), (VV{{1, 2}}));
  EXPECT_EQ(split_list_to_chunks(V{}, 3), VV{});
  EXPECT_THROW(split_list_to_chunks(V{1}, 0), std::invalid_argument);

  struct Case {
    int items;
    std::size_t n;
    std::vector<std::size_t> lengths;
  };
  for (const auto& c : std::vector<Case>{{10, 3, {4, 3, 3}}, {2, 3, {1, 1, 0}}, {0, 2, {0, 0}}, {6, 3, {2, 2, 2}}, {5, 0, {}}}) {
    V list(c.items);
    for (int i = 0; i < c.items; ++i) list[i] = i;
    auto parts = split_list_in_sub_lists(list, c.n);
    std::vector<std::size_t> lengths;
    V joined;
    for (auto& p : parts) {
      lengths.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(lengths, c.lengths) << c.items << " in " << c.n;
    if (c.n) EXPECT_EQ(joined, list);  // consecutive, nothing lost
  }

  int next_value = 0;
  VV chunks;
  split_generator_to_chunks<int>([&]() -> std::optional<int> { return next_value < 7 ? std::optional(next_value++) : std::nullopt; },
                                 3, [&](V&& chunk) { chunks.push_back(std::move(chunk)); });
  EXPECT_EQ(chunks, (VV{{0, 1, 2}, {3, 4, 5}, {6}}));
  chunks.clear();
  split_generator_to_chunks<int>([]() -> std::optional<int> { return std::nullopt; }, 3,
                                 [&](V&& chunk) { chunks.push_back(std::move(chunk)); });
  EXPECT_TRUE(chunks.empty());

  struct Row {
    std::string directory_path;
    int id;
  };
  auto groups = group_files_by_directory_path(std::vector<Row>{{"b", 1}, {"a", 2}, {"b", 3}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "b");
  EXPECT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[1].first, "a");
}
